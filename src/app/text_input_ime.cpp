#include "app/text_input_ime.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/utf8.h"

namespace {

std::string composition;
std::optional<ImeCaret> caret;

// The width of the box's text before its cursor, as ImGui lays it out (one line).
float text_before_cursor_width(const ImGuiInputTextState& state) {
    std::string before;
    const int cursor = std::min(state.Stb.cursor, state.CurLenW);
    for (int i = 0; i < cursor; ++i) append_utf8(before, char32_t(state.TextW[i]));
    return ImGui::CalcTextSize(before.c_str(), before.c_str() + before.size()).x;
}

}  // namespace

void ime_set_composition(std::string_view text) {
    composition.assign(text);
}
const std::string& ime_composition() {
    return composition;
}
std::optional<ImeCaret> ime_caret() {
    return caret;
}
void ime_new_frame() {
    caret.reset();
}

bool ime_text_box(const char* id, const char* hint, std::string* text, ImGuiInputTextFlags flags) {
    const bool result = ImGui::InputTextWithHint(id, hint, text, flags);
    if (!ImGui::IsItemActive()) return result;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    float x = min.x + style.FramePadding.x;
    if (const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID()))
        x += text_before_cursor_width(*state) - state->ScrollX;
    const ImVec2 pos(std::min(x, max.x - style.FramePadding.x), min.y + style.FramePadding.y);
    const float line_h = ImGui::GetTextLineHeight();
    caret = ImeCaret{pos, line_h};
    if (!composition.empty()) {
        // Drawn over the box (the text after the caret is covered while a syllable is composed),
        // on the box's own background, underlined as input methods mark what is not text yet.
        ImDrawList* list = ImGui::GetWindowDrawList();
        const char* begin = composition.c_str();
        const char* end = begin + composition.size();
        const float width = ImGui::CalcTextSize(begin, end).x;
        list->PushClipRect(min, max, true);
        list->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + line_h),
                            ImGui::GetColorU32(ImGuiCol_FrameBgActive));
        list->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
        list->AddLine(ImVec2(pos.x, pos.y + line_h), ImVec2(pos.x + width, pos.y + line_h),
                      ImGui::GetColorU32(ImGuiCol_Text), 1.0f);
        list->PopClipRect();
    }
    return result;
}
