#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {

const std::string R = "\uFFFD";

TEST(Utf8Lossy, replaces_each_maximal_subpart_once) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain 노래", "plain 노래"},
        {"\xef\xbf\xbd", R},                  // a real U+FFFD stays one
        {"\xc0\xaf", R + R},                  // overlong lead bytes are never valid
        {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},          // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xf5\xff\x80", R + R + R},          // bytes that start nothing
        {"\xf0\x9f\x8e", R},                  // a truncated four-byte sequence
        {"\xf0\x9f\x8e\xa4", "\U0001F3A4"},
        {"a\xe2\x82z", "a" + R + "z"},           // the byte that broke the sequence is kept
        {"\xe2\x82\xe2\x82\xac", R + "\u20AC"},  // ... and may start the next one
        // Two cut sequences and a byte that starts nothing: three replacements, not one per byte.
        {"\xf0\x9f\x8e\xe2\x82\xff", R + R + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

// ICU's U8_NEXT follows the same rule; random bytes rich in lead and continuation bytes must split
// into the same code points and ill-formed pieces.
TEST(Utf8Lossy, splits_random_bytes_as_icu_does) {
    std::mt19937 rng(7);
    const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                         0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed,
                                         0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof interesting - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(1 + round % 9, '\0');
        for (char& b : bytes) b = static_cast<char>(interesting[pick(rng)]);
        std::size_t ours = 0;
        std::int32_t theirs = 0;
        const auto size = static_cast<std::int32_t>(bytes.size());
        while (ours < bytes.size()) {
            const std::optional<char32_t> c = decode_code_point(bytes, ours);
            UChar32 expected = 0;
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(bytes.data()), theirs, size, expected);
            ASSERT_EQ(ours, static_cast<std::size_t>(theirs)) << ::testing::PrintToString(bytes);
            ASSERT_EQ(c ? static_cast<UChar32>(*c) : -1, expected < 0 ? -1 : expected);
        }
        EXPECT_EQ(count_scalar_values(bytes), count_scalar_values(utf8_lossy(bytes)));
    }
}

TEST(WhiteSpace, is_the_unicode_white_space_property) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c);
    }
}

TEST(WhiteSpace, trims_splits_and_tells_blank_lines) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::string trimmed_start;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", "", "", {}},
        {" \t\n", "", "", {}},
        {"\u3000가사\u00a0 줄\u2028", "가사\u00a0 줄", "가사\u00a0 줄\u2028", {"가사", "줄"}},
        {"a\u200bb", "a\u200bb", "a\u200bb", {"a\u200bb"}},  // the zero-width space is no white space
        {" \xff ", "\xff", "\xff ", {"\xff"}},               // a malformed byte is a word of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
        EXPECT_EQ(trim_unicode_space_start(c.text), c.trimmed_start);
        EXPECT_EQ(split_unicode_space(c.text), c.words);
        EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
    }
}

TEST(TextLines, split_at_newline_and_drop_the_carriage_return_before_it) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\r\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\r", {"a\rb\r"}},  // a lone carriage return is no line break
        {"a\r\r\n", {"a\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(output_lines(c.text), c.lines);
        const std::vector<std::string_view> views = split_text_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.lines);
    }
}

TEST(TextCase, ascii_lower_leaves_other_bytes_alone) {
    EXPECT_EQ(ascii_lower("LRC Lrc 가사 \xc3\x89"), "lrc lrc 가사 \xc3\x89");
}

TEST(TimeText, drops_fractions_and_pads_seconds_only) {
    struct Case {
        double s;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0:00"},
        {5.0, "0:05"},
        {185.5, "3:05"},
        {187.9, "3:07"},
        {3600.0, "60:00"},
        {3700.0, "61:40"},
        {-3.0, "0:00"},
        {std::nan(""), "0:00"},
        {-0.5, "0:00"},
        {1e300, "307445734561825860:15"},
        {INFINITY, "307445734561825860:15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(minutes_seconds_text(c.s), c.text);
    }
}

}  // namespace
