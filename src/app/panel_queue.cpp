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

// Rows shown without scrolling (fewer in a low window); a longer list scrolls inside its box. The
// box's height follows the window, never the list, so the buttons never move under the pointer.
constexpr int VISIBLE_ROWS = 4;
constexpr int LOW_WINDOW_ROWS = 2;
// Window height the rest of the left column needs besides the list's rows.
constexpr float COLUMN_REST_HEIGHT = 560.0f;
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
    // A long title ends in "…" before the buttons; the whole title is the row's hover text.
    list->PushClipRect(row_min, ImVec2(clip_x, row_min.y + 2.0f * line_h + 2.0f), true);
    draw_cut_text(list, row_min, clip_x - row_min.x, line1, ImGui::GetColorU32(ImGuiCol_Text));
    const float indent = ImGui::CalcTextSize(number_text).x;
    draw_cut_text(list, ImVec2(row_min.x + indent, row_min.y + line_h + 1.0f), clip_x - row_min.x - indent,
                  line2, ImGui::GetColorU32(state_colour(entry)));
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

// Below the list: what the per-song memory restored for the current song (wrapping inside the
// column) with its reset, and the toggle that keeps the key for the next song. Always two lines
// high, so nothing above moves when the note comes or goes.
void draw_memory_note(App& app) {
    const float top = ImGui::GetCursorPosY();
    const float lines_h = ImGui::GetTextLineHeightWithSpacing() + ImGui::GetFrameHeightWithSpacing();
    if (!app.memory_note.empty()) {
        const std::string note = "기억한 설정: " + app.memory_note;
        const float width = ImGui::GetContentRegionAvail().x;
        draw_cut_text(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), width, note,
                      ImGui::GetColorU32(MUTED));
        ImGui::Dummy(ImVec2(width, ImGui::GetTextLineHeight()));
    } else {
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
    }
    ImGui::BeginDisabled(app.memory_note.empty());
    if (ImGui::SmallButton("기본값으로##song_memory")) app.reset_song_memory();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Checkbox("다음 곡에도 유지", &app.keep_key);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "기억한 설정이 없는 곡도 지금 키로 시작해요");
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + lines_h));
}

}  // namespace

void draw_queue_panel(App& app) {
    const float start_y = ImGui::GetCursorPosY();
    section_heading("예약 목록");

    // The button bar: always in the same place (the panel's height does not follow the list).
    if (ImGui::Button("다음 곡")) app.play_next_reserved();
    ImGui::SameLine();
    if (ImGui::Button("비우기")) app.clear_queue();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // The countdown itself is shown large in the central area.
    if (app.countdown_left_s())
        ImGui::TextColored(ACCENT, "%s", "다음 곡 준비 중");
    else if (app.queue_waiting_for_download)
        ImGui::TextColored(MUTED, "%s", "다음 곡을 받는 중…");
    else
        ImGui::NewLine();

    const float line_h = ImGui::GetTextLineHeight();
    const float row_height = 2.0f * line_h + 2.0f + ImGui::GetStyle().ItemSpacing.y;
    const int rows = int(app.queue.entries().size()) + (app.queue.current() ? 1 : 0);
    const int visible_rows =
        std::clamp(int((ImGui::GetMainViewport()->WorkSize.y - COLUMN_REST_HEIGHT) / row_height),
                   LOW_WINDOW_ROWS, VISIBLE_ROWS);
    const float height = float(visible_rows) * row_height + 2.0f * ImGui::GetStyle().WindowPadding.y;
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
            // As high as every other row, so the rows below never move when it comes or goes.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float width = ImGui::GetContentRegionAvail().x;
            ImGui::Dummy(ImVec2(width, row_height - ImGui::GetStyle().ItemSpacing.y));
            ImDrawList* list = ImGui::GetWindowDrawList();
            draw_cut_text(list, at, width, "▶ " + current->title, ImGui::GetColorU32(ACCENT));
            draw_cut_text(list, ImVec2(at.x, at.y + line_h + 1.0f), width,
                          "   " + source_text(*current) + " · 재생 중", ImGui::GetColorU32(MUTED));
        }
        int number = 1;
        for (const QueueEntry& entry : app.queue.entries())
            entry_row(entry, number++, row_height, remove, move);
    }
    ImGui::EndChild();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    app.queue_drop_area = std::array<float, 4>{min.x, min.y, max.x, max.y};

    draw_memory_note(app);

    if (remove) app.queue.remove(*remove);
    if (move) app.queue.move_to(move->first, std::size_t(std::max(0, move->second)));
    app.queue_panel_height = ImGui::GetCursorPosY() - start_y;
}
