/*
 * Turns a playback time into what the lyrics view draws: the current line, the intro countdown,
 * and how far that line is coloured. line_fill_progress and word_fill_characters both count
 * characters of the text the line is shown with. Nothing is kept between calls.
 */
#include "lyrics/lyrics_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.h"

double lyrics_time_s(float position_s, float offset_s) {
    return static_cast<double>(position_s) + static_cast<double>(offset_s);
}

std::optional<std::size_t> current_line_index(const std::vector<LyricLine>& lines, double t_s) {
    // Walking backwards makes the first match the highest qualifying index; an empty vector gives
    // nothing.
    for (std::size_t k = lines.size(); k-- > 0;) {
        if (lines[k].time <= t_s) return k;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> intro_countdown_s(double first_line_time_s, double t_s) {
    double remaining_s = first_line_time_s - t_s;
    // The negated test also rejects NaN. Example: first line at 10.0 and t 6.5 leave 3.5 s, shown
    // as 4.
    if (!(remaining_s > 3.0)) return std::nullopt;
    double whole_s = std::ceil(remaining_s);
    constexpr double MAX = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(whole_s, MAX));
}

std::string shown_line_text(const LyricLine& line) {
    return line.text.empty() ? "♪" : line.text;
}

double line_fill_duration_s(const std::vector<LyricLine>& lines, std::size_t k) {
    double t0 = lines[k].time;
    double t1 = k + 1 < lines.size() ? lines[k + 1].time : t0 + 5.0;
    double characters = static_cast<double>(count_scalar_values(shown_line_text(lines[k])));
    // Example: 4 characters at 12.0 with the next line at 13.0 want 1.4 s, which is capped at 0.9
    // s.
    return std::min(std::max(characters * 0.35, 1.0), std::max(t1 - t0 - 0.1, 0.2));
}

double line_fill_progress(const std::vector<LyricLine>& lines, std::size_t k, double t_s) {
    double p = (t_s - lines[k].time) / line_fill_duration_s(lines, k);
    // A NaN time gives NaN here, and it counts as unfilled.
    if (std::isnan(p)) return 0.0;
    return std::clamp(p, 0.0, 1.0);
}

std::optional<double> word_fill_characters(const LyricLine& line, double t_s) {
    if (line.words.empty()) return std::nullopt;
    const std::string_view text = line.text;
    double filled = 0.0;
    for (const LyricWord& word : line.words) {
        const auto characters = static_cast<double>(
            count_scalar_values(text.substr(word.text_begin, word.text_end - word.text_begin)));
        // A word not yet started, or a NaN time, ends the sum here.
        if (!(t_s >= word.time)) break;
        // A word of zero or negative length counts as whole once started, which avoids dividing by
        // zero below.
        if (t_s >= word.end || !(word.end > word.time)) {
            filled += characters;
            continue;
        }
        // Example: a 3-character word from 2.0 to 3.0 at t 2.5 adds 1.5.
        filled += characters * (t_s - word.time) / (word.end - word.time);
        break;
    }
    return filled;
}

std::string hit_length_label(std::optional<double> duration_s) {
    return duration_s ? minutes_seconds_text(*duration_s) : std::string();
}

std::string lrc_hit_label(const LrcHit& hit) {
    std::string label = hit.synced_lyrics ? "[싱크] " : "[일반] ";
    label += hit.artist_name.value_or("?");
    label += " - ";
    label += hit.track_name.value_or("?");
    label += " (";
    label += hit_length_label(hit.duration);
    label += ")";
    return label;
}
