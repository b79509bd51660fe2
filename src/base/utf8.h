#pragma once
// Text helpers used everywhere: UTF-8 decoding with replacement, Unicode white space, lines, ASCII
// case and the m:ss time text. Pure functions, callable from any thread.
//
// Every lossy decoding here follows the WHATWG Encoding Standard's UTF-8 decoder, the "maximal
// subpart" rule: a sequence that starts well but is cut short becomes one U+FFFD for the bytes it
// had so far, and the byte that broke it is looked at afresh; every byte that cannot start a
// sequence (a stray continuation byte, C0, C1, F5..FF) becomes a U+FFFD of its own. Browsers and
// ICU count replacement characters the same way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the code point at text[i] and advances i past it; a malformed sequence gives nullopt and
// advances past its maximal subpart (at least one byte). i must be below text.size().
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& i);

// As decode_code_point, with U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends c (a Unicode scalar value) to out as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8, each malformed sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values; each malformed sequence counts as one.
std::size_t count_scalar_values(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when text holds nothing but Unicode white space (an empty text too). A malformed sequence is
// not white space.
bool is_blank(std::string_view text);

// text without Unicode white space at both ends.
std::string trim_unicode_space(std::string_view text);

// text without Unicode white space at its start.
std::string trim_unicode_space_start(std::string_view text);

// How many bytes of Unicode white space text starts with.
std::size_t unicode_space_prefix_bytes(std::string_view text);

// The runs of text between runs of Unicode white space; no empty words.
std::vector<std::string> split_unicode_space(std::string_view text);

// The lines of text: split at "\n", a "\r" right before it goes too; a final line without "\n"
// counts, a trailing "\n" adds no empty line, a lone "\r" stays. An empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

// split_text_lines as strings of their own.
std::vector<std::string> output_lines(std::string_view text);

// text with the ASCII capitals A..Z in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// A duration as whole minutes, ":" and two-digit seconds, minutes not padded ("0:05", "3:07",
// "61:40"). Fractions are dropped; negative values and NaN give "0:00"; values past the range of a
// 64-bit count of seconds saturate.
std::string minutes_seconds_text(double seconds);
