#pragma once
// Text typed through an input method (Hangul, Japanese, Chinese): the syllable being composed is
// not text yet, so ImGui never sees it. The window hands the composition on here as the input
// method reports it; the program's text boxes draw it at their caret, underlined, and say where
// the caret is, so the window can place the input method's own window (its candidate list) there.
// The committed text reaches the box once, as ordinary text input. UI thread only.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

// The window: the input method's composition now (empty when nothing is being composed).
void ime_set_composition(std::string_view text);
const std::string& ime_composition();

// Where the active text box's caret was drawn in the last frame (screen points: its top-left corner
// and the line height); nothing when no text box of ours has the keyboard.
struct ImeCaret {
    ImVec2 pos;
    float height = 0.0f;
    bool operator==(const ImeCaret& o) const {
        return pos.x == o.pos.x && pos.y == o.pos.y && height == o.height;
    }
};
std::optional<ImeCaret> ime_caret();
// The window, at the start of each frame: forgets last frame's caret until a box draws one again.
void ime_new_frame();

// InputTextWithHint on text that also draws the composition at the caret while the box is active.
// Returns what InputTextWithHint returns.
bool ime_text_box(const char* id, const char* hint, std::string* text, ImGuiInputTextFlags flags = 0);
