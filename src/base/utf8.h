#pragma once
// Small text helpers for the UI thread: lossy UTF-8 and ASCII case.

#include <string>
#include <string_view>

// Unicode white-space trimming lives with the lyrics text helpers.
#include "lyrics/unicode_text.h"

// Bytes to valid UTF-8; every malformed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
std::string ascii_lower(std::string_view text);
// Decodes one UTF-8 scalar at text[i], advancing i; malformed input yields U+FFFD and one byte.
char32_t next_codepoint(std::string_view text, std::size_t& i);
