#pragma once
// Text layout for the central lyrics view: fitting a line into the view's width by shrinking it.

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct App;

struct FittedText {
    ImFont* font = nullptr;
    float size_px = 0.0f;
    ImVec2 extent;  // laid-out width and height at size_px
};

// Lays text out on one line at start_px; while it is wider than max_width and the size is above 12,
// lowers the size by 2 and lays it out again. An empty text is laid out unchanged. min_px, when
// given, is a size it never goes below (the status line stays readable and wraps instead).
FittedText fit_text(std::string_view text, float start_px, float max_width, float min_px = 0.0f);

// Draws text centred horizontally on centre_x with its top at y. clip_width, when given, clips the
// text to the strip from its left edge to left edge + clip_width. Returns the laid-out text.
FittedText draw_centred(ImDrawList* list, std::string_view text, float start_px, const ImVec4& colour,
                        float centre_x, float y, float max_width, float clip_width = -1.0f);

// A line too wide for max_width at its smallest size, as at most two lines: the first broken after
// its last space that fits (else after its last character that fits), the second, when the rest is
// still too wide, cut with "…" at its end. A text that fits is returned whole. width_of measures a
// piece of text as it will be drawn.
std::vector<std::string> wrap_in_two_lines(std::string_view text, float max_width,
                                           const std::function<float(std::string_view)>& width_of);

// text as the window can draw it: the atlas holds the basic plane only, so emoji beyond it (🎤 😀,
// flags, skin tones) are left out together with the joiners and presentation selectors that build
// them, and a space doubled by the removal is dropped, rather than shown as "�". Text without such
// characters comes back unchanged.
std::string drawable_text(std::string_view text);

// The countdown between songs starts at this many seconds; its fixed texts, for the fonts.
inline constexpr int COUNTDOWN_FROM_S = 5;
inline constexpr const char* COUNTDOWN_TEXTS = "다음 곡 기억한 키 +-0123456789… 취소 바로 시작";
// "5… 4… 3…": the seconds from from_s down to left_s.
std::string countdown_numbers(int left_s, int from_s);

// What the central area shows below its fixed texts.
enum class LyricsViewCase {
    nothing,    // no track and no lyrics: the fixed texts only
    no_lyrics,  // a track without lyrics (or with lyrics of no lines): "가사 없이 불러요 ♪"
    synced,     // karaoke display around the current line
    plain,      // a scrollable column
};
LyricsViewCase lyrics_view_case(const App& app);

// Everything the lyric and central fonts must hold for the current song: its title, its lyrics' text
// and the status line.
std::string lyric_text_of(const App& app);
