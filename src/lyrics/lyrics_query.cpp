// The lyrics search text derived from a song title (UI thread, once per loaded track).

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "lyrics/lyrics_search.h"
#include "lyrics/unicode_text.h"

namespace {

bool opens_bracket(char32_t c) {
    return c == '(' || c == '[' || c == '{' || c == '<' || c == 0x3010;
}
bool closes_bracket(char32_t c) {
    return c == ')' || c == ']' || c == '}' || c == '>' || c == 0x3011;
}

}  // namespace

std::string lyrics_query_from_title(std::string_view title) {
    // All bracket kinds share one depth, so "(" may be closed by "]".
    std::string copied;
    int depth = 0;
    for (std::size_t i = 0; i < title.size();) {
        const std::size_t start = i;
        // A malformed sequence is no bracket and is copied as it is.
        const char32_t c = decode_code_point(title, i).value_or(REPLACEMENT_CHARACTER);
        if (opens_bracket(c)) {
            ++depth;
        } else if (closes_bracket(c)) {
            depth = std::max(depth - 1, 0);
        } else if (depth == 0) {
            if (c == '_') {
                copied.push_back(' ');
            } else {
                copied.append(title.substr(start, i - start));
            }
        }
    }

    std::string query;
    for (const std::string& word : split_unicode_space(copied)) {
        std::string lower = to_lower_unicode(word);
        if (std::find(QUERY_STOP_WORDS.begin(), QUERY_STOP_WORDS.end(), lower) != QUERY_STOP_WORDS.end())
            continue;
        if (!query.empty()) query.push_back(' ');
        query += word;
    }
    if (query.empty()) return std::string(title);
    return query;
}
