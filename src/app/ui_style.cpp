/*
 * Draws text in the shared panel styles. A pointer to the window's font library picks the bold and
 * small fonts; when that pointer or a font is null, each helper keeps the current font and still
 * applies its colour and spacing.
 */
#include "app/ui_style.h"

#include <string>

#include "app/font_atlas.h"

namespace {
FontLibrary* current_fonts = nullptr;
}

void set_ui_fonts(FontLibrary* fonts) { current_fonts = fonts; }
FontLibrary* ui_fonts() { return current_fonts; }

void section_heading(std::string_view text) {
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    // Each push below has a pop in reverse order, and the font is popped only if it was pushed, so
    // ImGui's style and font stacks stay balanced.
    ImFont* bold = current_fonts ? current_fonts->fonts().bold : nullptr;
    if (bold) ImGui::PushFont(bold);
    ImGui::PushStyleColor(ImGuiCol_Text, ACCENT);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    if (bold) ImGui::PopFont();
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
}

void help_text(std::string_view text) {
    ImFont* small = current_fonts ? current_fonts->fonts().small : nullptr;
    if (small) ImGui::PushFont(small);
    // The font scale is a window setting, not a stack, so it is put back to 1 after the text;
    // otherwise every later item in the window would draw scaled too.
    ImGui::SetWindowFontScale(small ? 12.0f / SMALL_PX : 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, MUTED);
    // A wrap position of 0 wraps at the right edge of the window's content region.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);
    if (small) ImGui::PopFont();
}

void centred_label(std::string_view text, ImVec2 box, const ImVec4* colour) {
    // The cursor is read before Dummy moves it. For a 100×20 box and 60×14 text, the text starts
    // 20 right and 3 down.
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    ImGui::Dummy(box);
    ImU32 col = ImGui::GetColorU32(colour ? *colour : ImGui::GetStyleColorVec4(ImGuiCol_Text));
    ImGui::GetWindowDrawList()->AddText(
        ImVec2(pos.x + (box.x - size.x) * 0.5f, pos.y + (box.y - size.y) * 0.5f), col, text.data(),
        text.data() + text.size());
}
