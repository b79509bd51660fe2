// LRC parsing: leading [mm:ss.xx] tags give a line its times; everything else is plain text.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/utf8.h"
#include "lyrics/lyrics.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone), optional
// exponent; or inf, infinity, nan in any letter case. Nothing else, not even surrounding spaces.
std::optional<double> parse_decimal(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        field.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(field, "inf") || equals_ignoring_ascii_case(field, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_ascii_case(field, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }

    // Check the grammar ourselves; from_chars alone would also take hexadecimal and "nan(...)" forms.
    size_t i = 0;
    size_t int_digits = 0;
    size_t frac_digits = 0;
    while (i < field.size() && is_digit(field[i])) ++i, ++int_digits;
    if (i < field.size() && field[i] == '.') {
        ++i;
        while (i < field.size() && is_digit(field[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    // Decimal exponent as written, saturated; only needed to tell overflow from underflow.
    std::int64_t exponent = 0;
    if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < field.size() && (field[i] == '+' || field[i] == '-')) exponent_negative = field[i++] == '-';
        size_t exponent_digits = 0;
        while (i < field.size() && is_digit(field[i])) {
            exponent = std::min<std::int64_t>(exponent * 10 + (field[i] - '0'), 1'000'000'000);
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    if (i != field.size()) return std::nullopt;

    double value = 0.0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Beyond the range of a double: the limit it tends to. The position of the first non-zero
        // digit against the decimal point plus the exponent gives the order of magnitude.
        std::int64_t order = static_cast<std::int64_t>(int_digits);
        for (char c : field) {
            if (c == '.') continue;
            if (c != '0') break;
            --order;
        }
        value = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A word time tag of enhanced LRC found in a line's text: where it stood in the text without tags,
// and its time.
struct WordMark {
    std::size_t position = 0;
    double time_s = 0.0;
};

// Removes enhanced-LRC word timings such as "<00:12.34>" from a line's text and notes where each
// stood. Only tags of the form "<" digits ":" digits, optionally "." or ":" and digits, ">" go; any
// other "<...>" text stays. When a removed tag stood between two spaces, one of them goes with it.
std::string strip_word_time_tags(std::string_view text, std::vector<WordMark>& marks) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            size_t j = i + 1;
            size_t minutes = 0;
            while (j < text.size() && is_digit(text[j])) ++j, ++minutes;
            bool ok = minutes > 0 && j < text.size() && text[j] == ':';
            size_t seconds_begin = j + 1;
            size_t seconds = 0;
            if (ok) {
                ++j;
                while (j < text.size() && is_digit(text[j])) ++j, ++seconds;
                ok = seconds > 0;
            }
            if (ok && j < text.size() && (text[j] == '.' || text[j] == ':')) {
                ++j;
                size_t fraction = 0;
                while (j < text.size() && is_digit(text[j])) ++j, ++fraction;
                ok = fraction > 0;
            }
            if (ok && j < text.size() && text[j] == '>') {
                std::string seconds_field(text.substr(seconds_begin, j - seconds_begin));
                std::replace(seconds_field.begin(), seconds_field.end(), ':', '.');
                std::optional<double> m = parse_decimal(text.substr(i + 1, minutes));
                std::optional<double> sec = parse_decimal(seconds_field);
                if (m && sec && std::isfinite(*m * 60.0 + *sec))
                    marks.push_back({out.size(), *m * 60.0 + *sec});
                i = j + 1;
                if ((out.empty() || out.back() == ' ') && i < text.size() && text[i] == ' ') ++i;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

// The words of a line from its word marks: each mark starts a word that runs to the next mark, and
// text before the first mark is a word from the line's own time. lead_bytes were trimmed from the
// front of the text, and the text is text_bytes long after trimming and capping. A word whose end is
// not known (the last, when no tag closes the line) ends at NaN until the line's neighbours are known.
std::vector<LyricWord> words_from_marks(const std::vector<WordMark>& marks, double line_time_s,
                                        std::size_t lead_bytes, std::size_t text_bytes) {
    std::vector<LyricWord> words;
    if (marks.empty()) return words;
    auto clamp_position = [&](std::size_t p) {
        return std::min(p < lead_bytes ? 0 : p - lead_bytes, text_bytes);
    };
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    std::size_t begin = 0;
    double time = line_time_s;
    for (const WordMark& mark : marks) {
        std::size_t at = clamp_position(mark.position);
        if (at > begin) {
            words.push_back({time, std::max(mark.time_s, time), begin, at});
            begin = at;
        }
        time = std::max(mark.time_s, words.empty() ? mark.time_s : words.back().end);
    }
    if (begin < text_bytes) words.push_back({time, unknown, begin, text_bytes});
    return words;
}

// The first count bytes of text or fewer, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;
    while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) --count;
    return text.substr(0, count);
}

std::string capped_line_text(std::string text) {
    if (text.size() > MAX_LYRIC_LINE_BYTES) text.resize(utf8_prefix(text, MAX_LYRIC_LINE_BYTES).size());
    return text;
}

// The text parsed at all: at most MAX_LYRICS_TEXT_BYTES, cut after the last whole line within it.
std::string_view parsed_part(std::string_view text) {
    if (text.size() <= MAX_LYRICS_TEXT_BYTES) return text;
    std::string_view head = text.substr(0, MAX_LYRICS_TEXT_BYTES);
    std::size_t newline = head.rfind('\n');
    return newline == std::string_view::npos ? utf8_prefix(text, MAX_LYRICS_TEXT_BYTES)
                                             : head.substr(0, newline + 1);
}

// Times of the leading tags of one line and the text after them; no times when the line has none.
// Linear in the line's length: the rest of the line is a view that only moves forward. At most
// room lines are added; tags beyond that are still read past, so the text is found.
void parse_line(std::string_view line, std::vector<LyricLine>& out, std::size_t room) {
    const std::string trimmed = trim_unicode_space(line);
    std::string_view rest = trimmed;
    std::vector<double> times;
    while (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) break;
        std::string_view content = rest.substr(1, close - 1);
        size_t colon = content.find(':');
        if (colon == std::string_view::npos) break;
        std::string minutes_field = trim_unicode_space(content.substr(0, colon));
        std::string seconds_field = trim_unicode_space(content.substr(colon + 1));
        std::replace(seconds_field.begin(), seconds_field.end(), ':', '.');
        std::optional<double> minutes = parse_decimal(minutes_field);
        std::optional<double> seconds = parse_decimal(seconds_field);
        if (!minutes || !seconds) break;
        if (times.size() < room) times.push_back(*minutes * 60.0 + *seconds);
        rest = rest.substr(close + 1);
        rest.remove_prefix(unicode_space_prefix_bytes(rest));
    }
    if (times.empty()) return;
    std::vector<WordMark> marks;
    const std::string untagged = strip_word_time_tags(rest, marks);
    const std::size_t lead_bytes = unicode_space_prefix_bytes(untagged);
    std::string text = capped_line_text(trim_unicode_space(untagged));
    // Word times are written for the line's first time; a line sung again later (several leading
    // tags) keeps its words' spacing from its own start.
    const std::vector<LyricWord> words = words_from_marks(marks, times.front(), lead_bytes, text.size());
    for (double time : times) {
        LyricLine line{time, text, words};
        for (LyricWord& word : line.words) {
            word.time += time - times.front();
            word.end += time - times.front();
        }
        out.push_back(std::move(line));
    }
}

}  // namespace

void finish_word_times(std::vector<LyricLine>& lines) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].words.empty() || !std::isnan(lines[k].words.back().end)) continue;
        LyricWord& last = lines[k].words.back();
        const double next_s = k + 1 < lines.size() ? lines[k + 1].time : last.time + 5.0;
        const auto characters = static_cast<double>(count_scalar_values(
            std::string_view(lines[k].text).substr(last.text_begin, last.text_end - last.text_begin)));
        const double wanted_s = std::max(characters * 0.35, 0.5);
        last.end = last.time + std::max(std::min(wanted_s, next_s - 0.1 - last.time), 0.2);
        if (std::isnan(last.end)) last.end = last.time;
    }
}

Lyrics plain_lyrics(std::string_view text) {
    Lyrics lyrics;
    for (std::string_view line : split_text_lines(parsed_part(text))) {
        if (lyrics.lines.size() >= MAX_LYRIC_LINES) break;
        lyrics.lines.push_back(LyricLine{0.0, capped_line_text(trim_unicode_space(line))});
    }
    return lyrics;
}

Lyrics parse_lyrics(std::string_view text) {
    Lyrics lyrics;
    const std::string_view parsed = parsed_part(text);
    for (std::string_view line : split_text_lines(parsed)) {
        if (lyrics.lines.size() >= MAX_LYRIC_LINES) break;
        parse_line(line, lyrics.lines, MAX_LYRIC_LINES - lyrics.lines.size());
    }
    if (lyrics.lines.empty()) return plain_lyrics(parsed);
    // IEEE total order: NaN and infinite times from odd tags still sort deterministically.
    std::stable_sort(lyrics.lines.begin(), lyrics.lines.end(), [](const LyricLine& a, const LyricLine& b) {
        return std::strong_order(a.time, b.time) < 0;
    });
    lyrics.synced = true;
    finish_word_times(lyrics.lines);
    return lyrics;
}
