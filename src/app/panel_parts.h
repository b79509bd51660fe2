#pragma once
// Pieces the panels share: the texts they show for values and times, the search query rule, and
// the small widgets that several panels draw (slider rows, device rows, gaps, text items).
// Everything here runs on the UI thread; the widget functions must be called inside an ImGui frame.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AtomicF32;
struct ImDrawList;
struct ImVec2;
struct EngineShared;
struct YtHit;

// How a slider row writes its value.
enum class ValueKind {
    percent,       // v × 100, "80%"
    signed_whole,  // "+0", "-12"
    milliseconds,  // "180ms"
    decibels,      // "-55dB", or "끔" at −79.5 and below
};

// The nearest whole number; an exact half goes to the even neighbour.
double whole_half_even(double v);
std::string value_text(float v, ValueKind kind);

// Position of a level in dBFS on the microphone meter: −80 dB and below is 0, 0 dB and above is 1.
float meter_fraction(float db);

// The video search query for the search box's text: trimmed of Unicode white space at both ends;
// a link ("http://" or "https://", case as written) goes unchanged, other text gets " inst" when
// append_inst is on. Nothing for a blank box.
std::optional<std::string> video_query(std::string_view search_text, bool append_inst);

// The result list's two-line text: title, line break, channel, " · ", duration (empty when absent).
std::string yt_hit_label(const YtHit& hit);

// text whole when width_of(text) fits max_width; otherwise its longest head (whole characters) that
// fits with "…" after it ("…" alone when nothing more fits).
std::string cut_with_ellipsis(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width_of);
// One line of text at pos in the current font, cut with "…" to max_width; when it was cut, the
// whole text shows as the hover text while the pointer is over the line. Draws into the window's
// list and takes no room.
void draw_cut_text(ImDrawList* list, ImVec2 pos, float max_width, std::string_view text, unsigned colour);

// v moved to the nearest multiple of step counted from lo, then kept inside lo..hi.
float snap_to_step(float v, float lo, float hi, float step);

struct SliderSpec {
    float min = 0.0f;
    float max = 1.0f;
    float step = 0.01f;
    float reset = 0.0f;
    ValueKind kind = ValueKind::percent;
};

// One labelled slider bound to an EngineShared cell, with its value text and reset button. The cell
// is written only in a frame in which the user changed it.
void slider_row(const char* label, AtomicF32& cell, const SliderSpec& spec);

// One device choice row. Returns whether the choice differs from what it was before the row; opened,
// when given, is set to true in the frame in which the combo's list opens.
bool device_row(const char* combo_id, const char* label, const std::vector<std::string>& names,
                std::optional<std::string>& choice, bool* opened = nullptr);

// Vertical space of the given height between the previous item and the next, on top of the usual
// item spacing.
void vertical_gap(float points);

// A selectable item as wide as the column that shows text exactly as it is: labels from the outside
// world may hold "##", which ImGui would otherwise read as an identifier. The caller pushes an ID
// per item. Returns true when clicked.
bool text_selectable(std::string_view text, bool selected = false);

// The microphone level meter: level bar, gate mark.
void draw_level_meter(const EngineShared& shared);
