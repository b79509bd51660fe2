#pragma once
// Small Unicode helpers for lyrics text (UTF-8 in, UTF-8 out): white space as Unicode defines it,
// lower-case mapping and counting scalar values. Pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// text without Unicode white space (the White_Space property) at both ends.
std::string trim_unicode_space(std::string_view text);

// text without Unicode white space at its start.
std::string trim_unicode_space_start(std::string_view text);

// How many bytes of Unicode white space text starts with.
std::size_t unicode_space_prefix_bytes(std::string_view text);

// The runs of text between runs of Unicode white space; no empty words.
std::vector<std::string> split_unicode_space(std::string_view text);

// Full Unicode lower-case mapping (language-neutral).
std::string to_lower_unicode(std::string_view text);

// Number of Unicode scalar values; each malformed sequence counts as one.
std::size_t count_scalar_values(std::string_view text);

// The lines of text: split at "\n", a "\r" right before it goes too; a final line without "\n"
// counts, a trailing "\n" adds no empty line, a lone "\r" stays. An empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);
