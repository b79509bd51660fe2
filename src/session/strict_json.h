#pragma once
// The strict JSON reader for the program's own files: a whole document, nothing but white space
// after it, and an object that names a key twice is unreadable (the library would keep the last
// one silently). Any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// The document, or the reader's one-line description of what is wrong.
tl::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// What a reader of the program's own files left out of a readable document: it keeps every entry
// and field that reads, skips one that does not (a wrong type, a missing place) and counts it here.
struct Skipped {
    std::size_t count = 0;
    std::string first;  // the first one's description

    void add(std::string what) {
        if (count++ == 0) first = std::move(what);
    }
};
