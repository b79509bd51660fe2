#pragma once
// Unicode lower-case mapping for lyrics text (UTF-8 in, UTF-8 out), through ICU. White space,
// scalar counts and lines are base/utf8.h's. Pure functions, callable from any thread.

#include <string>
#include <string_view>

// Full Unicode lower-case mapping (language-neutral).
std::string to_lower_unicode(std::string_view text);
