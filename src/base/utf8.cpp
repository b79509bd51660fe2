/*
 * Decodes UTF-8 one code point at a time and builds white-space, validation and counting helpers
 * on that decoder. decode_code_point moves the index past the code point it read, or past the
 * bytes it refused. The lossy, validating, counting, trimming and splitting functions loop it
 * until the index reaches the end. A refusal always advances at least one byte, so each loop ends,
 * and each refused run counts as one replacement, one value or one non-space. Separate helpers
 * split lines, lower ASCII letters and format m:ss durations.
 */
#include "base/utf8.h"

#include <cmath>
#include <cstdint>
#include <limits>

std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& i) {
    // Bytes are read as unsigned, so comparisons with 0x80..0xFF hold where char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    // The range of the first continuation byte excludes overlong forms, surrogates and values past
    // U+10FFFF, so a sequence is refused at the first byte that cannot belong to it.
    int needed = 0;
    char32_t c = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 fall to the else branch: they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2, c = lead & 0x0F;
        // After E0, a continuation below A0 would be overlong; after ED, one above 9F would encode
        // a surrogate.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3, c = lead & 0x07;
        // After F0, a continuation below 90 is overlong; after F4, one above 8F goes past
        // U+10FFFF.
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return std::nullopt;
    }
    for (int k = 0; k < needed; ++k) {
        // i stays on the offending byte, so the caller reads it afresh: E2 41 refuses E2 alone,
        // then decodes 41 as 'A'.
        if (i >= text.size() || byte(i) < lower || byte(i) > upper) return std::nullopt;
        // For C3 A9, c starts as 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
        c = (c << 6) | (byte(i++) & 0x3F);
        // Only the first continuation byte has a narrowed range; later ones take the full 80..BF.
        lower = 0x80, upper = 0xBF;
    }
    return c;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
    return decode_code_point(text, i).value_or(REPLACEMENT_CHARACTER);
}

void append_utf8(std::string& out, char32_t c) {
    // For U+00E9, which is below 0x800, the result is C3 A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // The reservation fits valid input exactly; each replacement adds three bytes, so malformed
    // input can grow past it.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (decode_code_point(bytes, i)) {
            // Valid sequences are copied as their original bytes, not re-encoded.
            out.append(bytes.substr(start, i - start));
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();)
        if (!decode_code_point(bytes, i)) return false;
    return true;
}

std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    // The decoded value is ignored; only the advance matters, so a malformed run counts once.
    for (std::size_t i = 0; i < text.size(); ++count) decode_code_point(text, i);
    return count;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// True when the code point at text[i] is white space; advances i past it.
bool space_at(std::string_view text, std::size_t& i) {
    const std::optional<char32_t> c = decode_code_point(text, i);
    // A malformed sequence counts as non-space, so it ends a blank run and starts a word.
    return c && is_white_space(*c);
}

}  // namespace

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!space_at(text, i)) return false;
    return true;
}

std::size_t unicode_space_prefix_bytes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // start, not i, is returned, so the prefix stops before the first non-space code point.
        if (!space_at(text, i)) return start;
    }
    return text.size();
}

std::string trim_unicode_space_start(std::string_view text) {
    return std::string(text.substr(unicode_space_prefix_bytes(text)));
}

std::string trim_unicode_space(std::string_view text) {
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;  // one past the last byte of the last code point that is not white space
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (!space_at(text, i)) {
            if (first == std::string_view::npos) first = start;
            // end follows each non-space code point, so trailing space is left out: " a b " gives
            // first 1, end 4, and "a b".
            end = i;
        }
    }
    // An empty or all-space text never sets first, so the result is empty.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, end - first));
}

std::vector<std::string> split_unicode_space(std::string_view text) {
    std::vector<std::string> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const bool space = space_at(text, i);
        // A word ends at the first space after it, and start is that space's offset.
        if (space && word_start != std::string_view::npos) {
            words.emplace_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // A word that runs to the end of the text has no space after it, so it is taken here.
    if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // An empty text, or one ending in \n, never starts another line.
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = newline;
        // end > start keeps an empty line from reading the previous line's '\n'. "a\r\nb" gives
        // "a" and "b".
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = newline + 1;
    }
    return lines;
}

std::vector<std::string> output_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : split_text_lines(text)) lines.emplace_back(line);
    return lines;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string minutes_seconds_text(double seconds) {
    const double whole = std::trunc(seconds);
    std::uint64_t s = 0;
    // Negative and NaN give 0; values past the integer range saturate.
    if (whole >= 18446744073709551615.0) {
        s = std::numeric_limits<std::uint64_t>::max();
    } else if (whole > 0.0) {
        s = static_cast<std::uint64_t>(whole);
    }
    // 187.9 truncates to 187, which gives 3 minutes and 7 seconds, padded to "3:07".
    std::string text = std::to_string(s / 60);
    text.push_back(':');
    if (s % 60 < 10) text.push_back('0');
    text += std::to_string(s % 60);
    return text;
}
