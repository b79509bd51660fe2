#pragma once
// Visual conventions every panel shares: the colour constants and the two text helpers.

#include <imgui.h>

#include <string_view>

class FontLibrary;

inline const ImVec4 ACCENT{255 / 255.0f, 92 / 255.0f, 138 / 255.0f, 1.0f};
inline const ImVec4 MUTED{120 / 255.0f, 124 / 255.0f, 140 / 255.0f, 1.0f};
inline const ImVec4 ALERT{255 / 255.0f, 130 / 255.0f, 110 / 255.0f, 1.0f};
inline const ImVec4 METER_BACK{38 / 255.0f, 40 / 255.0f, 50 / 255.0f, 1.0f};
inline const ImVec4 METER_OPEN{90 / 255.0f, 220 / 255.0f, 140 / 255.0f, 1.0f};
inline const ImVec4 BRIGHT{235 / 255.0f, 238 / 255.0f, 245 / 255.0f, 1.0f};

// The window's fonts, for panels that draw text in more than the body style. Set once by the window
// (or a test) before the first frame; UI thread only.
void set_ui_fonts(FontLibrary* fonts);
FontLibrary* ui_fonts();

// A 10-point gap, the text bold at 15 points in ACCENT, a 2-point gap.
void section_heading(std::string_view text);
// A wrapping label at SMALL_PX (13 points, the smallest text the window draws) in MUTED.
void help_text(std::string_view text);
// Text centred in a box of the given size at the cursor; the box is the item.
void centred_label(std::string_view text, ImVec2 box, const ImVec4* colour = nullptr);
