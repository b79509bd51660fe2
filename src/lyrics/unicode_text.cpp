/*
 * Walks UTF-8 text one code point at a time with ICU's U8_NEXT, so malformed bytes advance the
 * scan rather than stop it. Trimming, splitting and counting share that walk and return byte
 * offsets or substrings of the input. Lower-casing alone goes through icu::UnicodeString.
 * split_text_lines works on bytes and returns views that need the caller's text to outlive them.
 */
#include "lyrics/unicode_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace {

// Decodes the code point at text[*i] and advances *i; a malformed sequence gives a negative value
// and advances by at least one byte.
UChar32 next_code_point(std::string_view text, std::int32_t* i) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), *i, static_cast<std::int32_t>(text.size()),
            c);
    return c;
}

bool is_space(UChar32 c) {
    // The negative values that malformed input yields are never treated as space.
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::size_t unicode_space_prefix_bytes(std::string_view text) {
    std::int32_t i = 0;
    std::int32_t size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        std::int32_t start = i;
        // The offset returned is where the first non-space code point begins.
        if (!is_space(next_code_point(text, &i))) return static_cast<std::size_t>(start);
    }
    return text.size();
}

std::string trim_unicode_space_start(std::string_view text) {
    return std::string(text.substr(unicode_space_prefix_bytes(text)));
}

std::string trim_unicode_space(std::string_view text) {
    std::int32_t i = 0;
    std::int32_t size = static_cast<std::int32_t>(text.size());
    std::int32_t first = -1;
    std::int32_t end = 0;  // one past the last byte of the last non-space code point
    while (i < size) {
        std::int32_t start = i;
        if (!is_space(next_code_point(text, &i))) {
            if (first < 0) first = start;
            end = i;
        }
    }
    // first stays negative when only space was seen. Example: "  a b \t" gives first 2 and end 5,
    // so the result is "a b".
    if (first < 0) return {};
    return std::string(text.substr(static_cast<size_t>(first), static_cast<size_t>(end - first)));
}

std::vector<std::string> split_unicode_space(std::string_view text) {
    std::vector<std::string> words;
    std::int32_t i = 0;
    std::int32_t size = static_cast<std::int32_t>(text.size());
    std::int32_t word_start = -1;
    while (i < size) {
        std::int32_t start = i;
        bool space = is_space(next_code_point(text, &i));
        // A space closes an open word at its own start, and a non-space opens one only when none
        // is open, so runs of space add no empty words.
        if (space && word_start >= 0) {
            words.emplace_back(
                text.substr(static_cast<size_t>(word_start), static_cast<size_t>(start - word_start)));
            word_start = -1;
        } else if (!space && word_start < 0) {
            word_start = start;
        }
    }
    // A word reaching the end of text has no closing space, so it is added here.
    if (word_start >= 0) words.emplace_back(text.substr(static_cast<size_t>(word_start)));
    return words;
}

std::string to_lower_unicode(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale applies no language-specific rules such as Turkish dotted i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    std::int32_t i = 0;
    std::int32_t size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        // Only the advance matters here; U8_NEXT always steps at least one byte.
        next_code_point(text, &i);
        ++count;
    }
    return count;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = newline;
        // Example: "a\r\nb\n" gives "a" and "b".
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = newline + 1;
    }
    return lines;
}
