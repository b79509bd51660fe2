// The LRC parser and the plain-lyrics split, on small texts checked by hand.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyrics/lyrics.h"

namespace {

// INF is the time expected from tags such as [Infinity:0] and [0:1e999]; NaN marks an expected
// time that only has to be some NaN, which expect_lyrics checks with isnan because NaN never
// compares equal.
constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// One expected lyric line: its start time in seconds and its text after trimming.
struct Expected {
    double time;
    std::string text;
};

// Checks the synced flag, then the line count; the count uses ASSERT so the loop never indexes
// past the end of got.lines.
void expect_lyrics(const Lyrics& got, bool synced, const std::vector<Expected>& lines) {
    EXPECT_EQ(got.synced, synced);
    ASSERT_EQ(got.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        if (std::isnan(lines[i].time)) {
            EXPECT_TRUE(std::isnan(got.lines[i].time)) << got.lines[i].time;
        } else {
            // Exact: every expected time is what the parser must compute bit for bit, signed zero too.
            EXPECT_EQ(got.lines[i].time, lines[i].time);
            // Needed because -0.0 == 0.0 is true, so EXPECT_EQ alone could not tell the "[-0:-0]z"
            // line from the "[0:0]p" line.
            EXPECT_EQ(std::signbit(got.lines[i].time), std::signbit(lines[i].time));
        }
        EXPECT_EQ(got.lines[i].text, lines[i].text);
    }
}

}  // namespace

// Every case here must parse as synced. The lines come back sorted by time, and one tagged line
// gives one entry per tag. Worked example: "[+1:-2.5e1]x" is 1 minute plus -25 s, so 60 - 25 = 35
// s. In "[00:10:50]" the second colon acts as the decimal point, so the time is 10.5 s.
TEST(LrcParser, reads_time_tags_and_texts) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Expected> lines;
    };
    // The IEEE case runs -INF < -0 < +0 < INF, with NaN last. Its two INF lines keep file order, i
    // before j. In the saturate case 1e-999 underflows to 0, while 12345678901234567890e-10 reads
    // as about 1234567890.12 s.
    const std::vector<Case> cases = {
        {"centiseconds", "[00:12.34]Hello", {{12.34, "Hello"}}},
        {"whole seconds", "[1:02]x", {{62, "x"}}},
        {"second colon is the fraction point", "[00:10:50]x", {{10.5, "x"}}},
        {"spaces inside and after the tag", "[ 00 : 10.5 ]   x  ", {{10.5, "x"}}},
        {"several tags, one text", "[00:10.00][00:20.00]chorus", {{10, "chorus"}, {20, "chorus"}}},
        {"spaces between tags", "[00:20.00] [00:10.00] two", {{10, "two"}, {20, "two"}}},
        {"tag followed only by spaces", "[00:05.00]   ", {{5, ""}}},
        {"metadata tag ends the tags", "[00:05.00][ar:x]hi", {{5, "[ar:x]hi"}}},
        {"metadata and untimed lines drop out", "[ar:Singer]\n[ti:Song]\nno tag\n[00:01]a\n\n", {{1, "a"}}},
        {"unclosed tag", "[00:01]a\n[00:02", {{1, "a"}}},
        {"Unicode white space trimmed", "\u3000[00:01]\u00a0가사\u3000\r\n", {{1, "가사"}}},
        {"signs and exponents", "[+1:-2.5e1]x\n[0:1.]y\n[0:.5]z", {{0.5, "z"}, {1, "y"}, {35, "x"}}},
        {"file order kept for equal times",
         "[00:20]b\n[00:10]a\n[00:20]c\n[0:10.0]d",
         {{10, "a"}, {10, "d"}, {20, "b"}, {20, "c"}}},
        {"IEEE total order",
         "[nan:0]n\n[0:0]p\n[-0:-0]z\n[-INF:0]a\n[Infinity:0]i\n[0:1e999]j",
         {{-INF, "a"}, {-0.0, "z"}, {0.0, "p"}, {INF, "i"}, {INF, "j"}, {NaN, "n"}}},
        {"huge and tiny numbers saturate",
         "[0:1e-999]t\n[0:12345678901234567890e-10]u",
         {{0.0, "t"}, {1234567890.1234567, "u"}}},
        {"word time tags stripped",
         "[00:01.00]<00:01.00>Hello <00:01.50>world <1:02>!<00:02.00>",
         {{1, "Hello world !"}}},
        {"other angle-bracket text kept", "[00:01]a <b> <1:> <x:1.2> c", {{1, "a <b> <1:> <x:1.2> c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_lyrics(parse_lyrics(c.text), true, c.lines);
    }
}

// When no line has a valid tag at its start, the whole text comes back unsynced. Every line is
// kept, including blank ones, and each is trimmed; a lone "\r" is not a line break.
TEST(LrcParser, text_without_valid_tags_is_plain) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty text", "", {}},
        {"one newline", "\n", {""}},
        {"blank lines kept, trailing newline adds none", "  one \n\n\t two\r\n", {"one", "", "two"}},
        {"final line without newline", "a\nb", {"a", "b"}},
        {"lone carriage return is no break", "a\rb\r\n", {"a\rb"}},
        {"empty minutes", "[:10]x", {"[:10]x"}},
        {"empty seconds", "[1:]x", {"[1:]x"}},
        {"hexadecimal", "[0x1:00]x", {"[0x1:00]x"}},
        {"space inside a number", "[1 0:00]x", {"[1 0:00]x"}},
        {"three fraction parts", "[0:1:2:3]x", {"[0:1:2:3]x"}},
        {"lone point", "[0:.]x", {"[0:.]x"}},
        {"metadata only", "[ar:x]\n[ti:y]", {"[ar:x]", "[ti:y]"}},
        {"tag later in the line", "x [00:01]y", {"x [00:01]y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Expected> lines;
        // Plain lines carry time 0.0. The expected times are +0.0 because expect_lyrics compares
        // times exactly, sign included.
        for (const std::string& text : c.lines) lines.push_back({0.0, text});
        expect_lyrics(parse_lyrics(c.text), false, lines);
    }
}

TEST(LrcParser, plain_lyrics_keep_tags_as_text) {
    // plain_lyrics splits and trims the lines but reads no tags, so "[00:01]a" stays text and " b
    // " becomes "b".
    expect_lyrics(plain_lyrics("[00:01]a\n b "), false, {{0, "[00:01]a"}, {0, "b"}});
}

// One line of 80,000 time tags took seconds when every tag copied the rest of the line; read in one
// pass it is quick, and only MAX_LYRIC_LINES of its times are kept, each with the line's text.
TEST(LrcParser, a_line_of_many_tags_is_read_in_one_pass_and_capped) {
    std::string line;
    // The tags cycle through the seconds 0 to 9, and each tag is followed by a space. Front 0.0
    // and back 9.0 hold after the cap only if at least ten times are kept and the kept ones are
    // sorted.
    for (int i = 0; i < 80000; ++i) line += "[00:0" + std::to_string(i % 10) + ".00] ";
    line += "후렴";
    const Lyrics lyrics = parse_lyrics(line);
    EXPECT_TRUE(lyrics.synced);
    ASSERT_EQ(lyrics.lines.size(), MAX_LYRIC_LINES);
    EXPECT_EQ(lyrics.lines.front().time, 0.0);
    EXPECT_EQ(lyrics.lines.back().time, 9.0);
    for (const LyricLine& l : lyrics.lines) ASSERT_EQ(l.text, "후렴");
}

TEST(LrcParser, caps_the_text_read_the_lines_kept_and_each_line) {
    {
        SCOPED_TRACE("a long line keeps whole characters");
        // 400 three-byte characters make 1,200 bytes of text, which exceeds the per-line cap. The
        // expected size MAX_LYRIC_LINE_BYTES / 3 * 3 rounds down to a multiple of three, so the
        // cut never splits a character.
        std::string text = "[00:01]";
        for (int i = 0; i < 400; ++i) text += "가";  // three bytes each
        const Lyrics lyrics = parse_lyrics(text);
        ASSERT_EQ(lyrics.lines.size(), 1u);
        EXPECT_EQ(lyrics.lines[0].text.size(), MAX_LYRIC_LINE_BYTES / 3 * 3);
        EXPECT_EQ(lyrics.lines[0].text.substr(0, 3), "가");
    }
    {
        SCOPED_TRACE("plain lyrics keep the first lines");
        std::string text;
        // There are MAX_LYRIC_LINES + 10 lines numbered from 0, so the last one kept must be "line
        // MAX_LYRIC_LINES - 1".
        for (std::size_t i = 0; i < MAX_LYRIC_LINES + 10; ++i) text += "line " + std::to_string(i) + "\n";
        const Lyrics lyrics = parse_lyrics(text);
        EXPECT_FALSE(lyrics.synced);
        ASSERT_EQ(lyrics.lines.size(), MAX_LYRIC_LINES);
        EXPECT_EQ(lyrics.lines.back().text, "line " + std::to_string(MAX_LYRIC_LINES - 1));
    }
    {
        SCOPED_TRACE("only the head of a huge text is read, up to its last whole line");
        // The first line is 13 bytes, and the spaces plus their newline bring the total to
        // MAX_LYRICS_TEXT_BYTES - 6 bytes. The 11-byte "[00:02]cut\n" therefore crosses the limit
        // and is dropped as a partial line. The all-space line has no tag, so it is left out of
        // the synced lyrics.
        std::string text = "[00:01]first\n" + std::string(MAX_LYRICS_TEXT_BYTES - 20, ' ') + "\n[00:02]cut\n";
        const Lyrics lyrics = parse_lyrics(text);
        ASSERT_EQ(lyrics.lines.size(), 1u);
        EXPECT_EQ(lyrics.lines[0].text, "first");
    }
}

TEST(LrcParser, word_time_tags_give_each_word_its_time) {
    // An expected word: its start and end in seconds and the slice of the line text it covers.
    struct Word {
        double time;
        double end;
        std::string text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Word> words;
    };
    // A closing tag ends the last word; without one it ends 0.35 s a character (at least 0.5 s),
    // 0.1 s before the next line.
    const std::vector<Case> cases = {
        {"closed line",
         "[00:10.00]<00:10.00>Hel<00:10.50>lo <00:11.00>world<00:12.00>\n[00:20]x",
         {{10, 10.5, "Hel"}, {10.5, 11, "lo "}, {11, 12, "world"}}},
        {"text before the first tag starts at the line",
         "[00:10]Hi <00:11.00>there\n[00:20]x",
         {{10, 11, "Hi "}, {11, 11 + 5 * 0.35, "there"}}},
        {"open last word stops before the next line",
         "[00:10]<00:10>long word here\n[00:10.80]x",
         {{10, 10.7, "long word here"}}},
        {"Hangul word",
         "[00:01]<00:01.00>아리랑 <00:02.50>아리랑<00:04.00>",
         {{1, 2.5, "아리랑 "}, {2.5, 4, "아리랑"}}},
        {"other angle brackets stay text", "[00:01]<b>x</b>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lyrics lyrics = parse_lyrics(c.text);
        // Asserted first so that front() below is valid.
        ASSERT_FALSE(lyrics.lines.empty());
        const LyricLine& line = lyrics.lines.front();
        ASSERT_EQ(line.words.size(), c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(line.words[i].time, c.words[i].time, 1e-9);
            EXPECT_NEAR(line.words[i].end, c.words[i].end, 1e-9);
            // Words store byte offsets into line.text, so the slice is substr(text_begin, text_end
            // - text_begin).
            EXPECT_EQ(
                line.text.substr(line.words[i].text_begin, line.words[i].text_end - line.words[i].text_begin),
                c.words[i].text);
        }
    }
}

TEST(LrcParser, a_repeated_line_keeps_its_word_spacing_from_each_start) {
    Lyrics lyrics = parse_lyrics("[00:10.00][00:30.00]<00:10.00>la <00:11.00>la<00:12.00>");
    ASSERT_EQ(lyrics.lines.size(), 2u);
    EXPECT_EQ(lyrics.lines[1].text, "la la");
    ASSERT_EQ(lyrics.lines[1].words.size(), 2u);
    EXPECT_DOUBLE_EQ(lyrics.lines[1].words[1].time, 31.0);
    EXPECT_DOUBLE_EQ(lyrics.lines[1].words[1].end, 32.0);
}
