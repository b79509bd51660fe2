#pragma once
// The strict JSON reader for the program's own files: a whole document, nothing but white space
// after it, and an object that names a key twice is unreadable (the library would keep the last
// one silently). Any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// The document, or the reader's one-line description of what is wrong.
tl::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);
