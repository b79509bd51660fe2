// The reservation list (예약 목록) at the foot of the left column: the song the queue is playing,
// the reserved songs in order with their source, length and state, and the controls that edit the
// list, skip to the next song and cancel the countdown. Also the note of what the per-song memory
// restored, with its reset. Files dropped on the list are reserved (the window reads the list's
// place from app.queue_drop_area).

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "base/utf8.h"

namespace {

// Rows shown without scrolling; a longer list scrolls inside its box.
constexpr int VISIBLE_ROWS = 4;
constexpr const char* QUEUE_PAYLOAD = "TUNEVOX_QUEUE_ENTRY";

std::string source_text(const QueueEntry& entry) {
    std::string text = entry.source == QueueSource::file ? "파일" : "유튜브";
    if (entry.length_s) text += " · " + minutes_seconds_text(*entry.length_s);
    return text;
}

ImVec4 state_colour(const QueueEntry& entry) {
    switch (entry.state) {
        case EntryState::failed:
            return ALERT;
        case EntryState::downloading:
            return ACCENT;
        default:
            return MUTED;
    }
}

// One two-line row: "N. title" and "source · length · state", with its buttons; a row dragged onto
// it, or a button, sets move (entry id, new index) or remove.
void entry_row(const QueueEntry& entry, int number, float row_height, std::optional<std::uint64_t>& remove,
               std::optional<std::pair<std::uint64_t, int>>& move) {
    ImGui::PushID(static_cast<int>(entry.id));
    const ImVec2 top = ImGui::GetCursorPos();
    ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowItemOverlap,
                      ImVec2(0.0f, row_height - ImGui::GetStyle().ItemSpacing.y));
    if (ImGui::BeginDragDropSource()) {
        ImGui::SetDragDropPayload(QUEUE_PAYLOAD, &entry.id, sizeof entry.id);
        ImGui::TextUnformatted(entry.title.c_str());
        ImGui::EndDragDropSource();
    }
    if (ImGui::BeginDragDropTarget()) {
        if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(QUEUE_PAYLOAD)) {
            std::uint64_t dragged = 0;
            std::memcpy(&dragged, payload->Data, sizeof dragged);
            move = std::make_pair(dragged, number - 1);
        }
        ImGui::EndDragDropTarget();
    }
    const ImVec2 after = ImGui::GetCursorPos();

    // The buttons sit over the row's right end; the text is clipped before them.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button_w = ImGui::CalcTextSize("↑").x + 2.0f * style.FramePadding.x;
    const float buttons_w = 3.0f * button_w + 2.0f * style.ItemInnerSpacing.x;
    const float right = ImGui::GetWindowContentRegionMax().x;
    const ImVec2 row_min(ImGui::GetWindowPos().x + top.x - ImGui::GetScrollX(),
                         ImGui::GetWindowPos().y + top.y - ImGui::GetScrollY());
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float clip_x = row_min.x + (right - top.x) - buttons_w - style.ItemInnerSpacing.x;
    char number_text[16];
    std::snprintf(number_text, sizeof number_text, "%d. ", number);
    const std::string line1 = number_text + entry.title;
    const std::string line2 = source_text(entry) + " · " + entry_state_text(entry);
    const float line_h = ImGui::GetTextLineHeight();
    list->PushClipRect(row_min, ImVec2(clip_x, row_min.y + 2.0f * line_h + 2.0f), true);
    list->AddText(row_min, ImGui::GetColorU32(ImGuiCol_Text), line1.c_str());
    list->AddText(ImVec2(row_min.x + ImGui::CalcTextSize(number_text).x, row_min.y + line_h + 1.0f),
                  ImGui::GetColorU32(state_colour(entry)), line2.c_str());
    list->PopClipRect();

    ImGui::SetCursorPos(ImVec2(right - buttons_w, top.y));
    if (ImGui::SmallButton("↑")) move = std::make_pair(entry.id, std::max(0, number - 2));
    ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
    if (ImGui::SmallButton("↓")) move = std::make_pair(entry.id, number);
    ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
    if (ImGui::SmallButton("×")) remove = entry.id;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("예약 취소");
    ImGui::SetCursorPos(after);
    ImGui::PopID();
}

}  // namespace

void draw_queue_panel(App& app) {
    const float start_y = ImGui::GetCursorPosY();
    section_heading("예약 목록");

    if (ImGui::Button("다음 곡")) app.play_next_reserved();
    ImGui::SameLine();
    if (ImGui::Button("비우기")) app.queue.clear();
    if (std::optional<int> left = app.countdown_left_s()) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(ACCENT, "다음 곡까지 %d초", *left);
        ImGui::SameLine();
        if (ImGui::Button("취소")) app.cancel_countdown();
    } else if (app.queue_waiting_for_download) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(MUTED, "%s", "다음 곡을 받는 중…");
    }

    if (!app.memory_note.empty()) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(MUTED, "기억한 설정: %s", app.memory_note.c_str());
        ImGui::SameLine();
        if (ImGui::SmallButton("기본값으로##song_memory")) app.reset_song_memory();
    }

    const float line_h = ImGui::GetTextLineHeight();
    const float row_height = 2.0f * line_h + 2.0f + ImGui::GetStyle().ItemSpacing.y;
    const int rows = int(app.queue.entries().size()) + (app.queue.current() ? 1 : 0);
    const float height =
        float(std::clamp(rows, 1, VISIBLE_ROWS)) * row_height + 2.0f * ImGui::GetStyle().WindowPadding.y;
    std::optional<std::uint64_t> remove;
    std::optional<std::pair<std::uint64_t, int>> move;
    if (ImGui::BeginChild("##queue_list", ImVec2(0.0f, height), true)) {
        if (rows == 0) {
            ImGui::PushStyleColor(ImGuiCol_Text, MUTED);
            ImGui::TextWrapped("%s",
                               "비어 있어요. 파일을 여기로 끌어다 놓거나 검색 결과의 \"예약\"을 누르세요");
            ImGui::PopStyleColor();
        }
        if (const std::optional<QueueEntry>& current = app.queue.current()) {
            ImGui::TextColored(ACCENT, "▶ %s", current->title.c_str());
            ImGui::TextColored(MUTED, "   %s · 재생 중", source_text(*current).c_str());
            ImGui::Dummy(ImVec2(0.0f, 2.0f - ImGui::GetStyle().ItemSpacing.y));
        }
        int number = 1;
        for (const QueueEntry& entry : app.queue.entries())
            entry_row(entry, number++, row_height, remove, move);
    }
    ImGui::EndChild();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    app.queue_drop_area = std::array<float, 4>{min.x, min.y, max.x, max.y};

    if (remove) app.queue.remove(*remove);
    if (move) app.queue.move_to(move->first, std::size_t(std::max(0, move->second)));
    app.queue_panel_height = ImGui::GetCursorPosY() - start_y;
}
