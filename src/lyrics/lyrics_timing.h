#pragma once
// The arithmetic of the lyrics view and of the hit list: which line is current, the intro
// countdown, how fast the current line fills with colour, and the label of a search hit. Pure
// functions; the view calls them on the UI thread every frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"

// The view's time on the song's time line: the playback position plus the user's offset, both
// widened to double before the addition.
double lyrics_time_s(float position_s, float offset_s);

// The highest index whose time is at most t_s (so of equal times the last line is current), or
// nothing before the first line.
std::optional<std::size_t> current_line_index(const std::vector<LyricLine>& lines, double t_s);

// The intro countdown in whole seconds (rounded up, at most 4294967295), shown only while more
// than 3 s remain before the first line.
std::optional<std::uint32_t> intro_countdown_s(double first_line_time_s, double t_s);

// The text a line is shown with: its own, or "♪" when it is empty.
std::string shown_line_text(const LyricLine& line);

// How long line k takes to fill: 0.35 s per character of its shown text, at least 1 s, but done
// 0.1 s before the next line (5 s after the last) and never under 0.2 s.
double line_fill_duration_s(const std::vector<LyricLine>& lines, std::size_t k);

// How much of line k is filled at t_s, 0 to 1.
double line_fill_progress(const std::vector<LyricLine>& lines, std::size_t k, double t_s);

// With word times: how much of the line's text is filled at t_s, counted in characters (whole
// characters and the share of the next one). Every character of a word takes an equal share of the
// word's time and fills smoothly within it, so Hangul fills syllable by syllable; between two words
// the fill waits at the end of the first. Nothing for a line without word times, which fills by
// line_fill_progress instead.
std::optional<double> word_fill_characters(const LyricLine& line, double t_s);

// "m:ss" from whole seconds of duration_s (fractions dropped, negative and NaN count as 0); empty
// when there is no duration.
std::string hit_length_label(std::optional<double> duration_s);

// "[싱크] artist - title (3:07)": "싱크" when synced lyrics are present (even blank), else "일반";
// "?" for a missing artist or title.
std::string lrc_hit_label(const LrcHit& hit);
