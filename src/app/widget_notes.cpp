/*
 * Keeps the centre of each named control's last drawn rectangle, relative to the main viewport's
 * corner. Nothing is recorded until set_widget_notes turns recording on, and noting a name again
 * replaces its earlier centre.
 */
#include "app/widget_notes.h"

namespace {
bool notes_on = false;
std::map<std::string, ImVec2>& notes() {
    static std::map<std::string, ImVec2> places;
    return places;
}
}  // namespace

void set_widget_notes(bool on) {
    notes_on = on;
}

void note_widget(const std::string& name) {
    if (!notes_on) return;
    note_widget_at(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void note_widget_at(const std::string& name, ImVec2 min, ImVec2 max) {
    if (!notes_on) return;
    const ImVec2 origin = ImGui::GetMainViewport()->Pos;
    // For a control from (110,60) to (130,80) in a window at (100,50), the centre is (120,70) and
    // is kept as (20,20).
    notes()[name] = ImVec2((min.x + max.x) * 0.5f - origin.x, (min.y + max.y) * 0.5f - origin.y);
}

const std::map<std::string, ImVec2>& noted_widgets() {
    return notes();
}
