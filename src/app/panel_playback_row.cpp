// The bottom bar's one row: play/pause, back to the start, position, seek bar, song length and the
// "녹음" toggle. It writes the transport cells of EngineShared and sends Seek through the App; a drag
// on the seek bar sends one Seek, when it ends.

#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "base/utf8.h"

namespace {

constexpr float ROW_HEIGHT = 32.0f;
constexpr float PLAY_BUTTON_WIDTH = 78.0f;
constexpr float START_BUTTON_WIDTH = 58.0f;
constexpr float MIN_SEEK_WIDTH = 100.0f;
constexpr float RECORD_BUTTON_WIDTH = 104.0f;
const ImVec4 RECORD_RED{0.90f, 0.16f, 0.20f, 1.0f};

// Text centred vertically in the row, as wide as itself.
void row_text(const std::string& text) {
    centred_label(text, ImVec2(ImGui::CalcTextSize(text.c_str()).x, ROW_HEIGHT));
}

}  // namespace

namespace {

// The seek bar with its drag rule, width points wide.
void seek_bar(App& app, float width, float row_y, float shown, float range_end) {
    EngineShared& shared = *app.shared;
    ImGui::SetNextItemWidth(width);
    ImGui::SetCursorPosY(row_y + (ROW_HEIGHT - ImGui::GetFrameHeight()) * 0.5f);
    float value = shown;
    const bool changed =
        ImGui::SliderFloat("##seek", &value, 0.0f, range_end, "", ImGuiSliderFlags_AlwaysClamp);
    if (ImGui::IsItemActive()) {
        // Held by the pointer or the keyboard: the position text follows, nothing is sent yet.
        app.seek_dragging = true;
        app.seek_drag_value = value;
    } else if ((ImGui::IsItemDeactivated() && app.seek_dragging) || changed) {
        app.seek_dragging = false;
        shared.ended.store(false);
        shared.position_s.store(value);
        app.send_seek(value);
    }
}

}  // namespace

int playback_row_count(float width) {
    // Buttons, the two time texts and the narrowest seek bar, with the item spacing between them.
    const float time_w = ImGui::CalcTextSize("00:00").x;
    const float needed = PLAY_BUTTON_WIDTH + START_BUTTON_WIDTH + 2.0f * time_w + MIN_SEEK_WIDTH +
                         RECORD_BUTTON_WIDTH + 5.0f * ImGui::GetStyle().ItemSpacing.x;
    return width >= needed ? 1 : 2;
}

void draw_playback_row(App& app) {
    EngineShared& shared = *app.shared;
    // Too narrow for one row (the smallest window): the buttons above, the time line below, so the
    // record toggle never leaves the bar.
    const bool two_rows = playback_row_count(ImGui::GetContentRegionAvail().x) == 2;
    const float row_y = ImGui::GetCursorPosY();

    const bool playing = shared.playing.load();
    // Without an engine nothing sounds, so the button does not say it plays.
    if (ImGui::Button(playing && app.engine ? "일시정지###play" : "재생###play",
                      ImVec2(PLAY_BUTTON_WIDTH, ROW_HEIGHT)) &&
        app.track)
        shared.playing.store(!playing);

    ImGui::SameLine();
    if (ImGui::Button("처음", ImVec2(START_BUTTON_WIDTH, ROW_HEIGHT))) {
        shared.ended.store(false);
        shared.position_s.store(0.0f);
        app.send_seek(0.0);
    }

    const double length_s = app.track_length_s();
    const float range_end = std::max(static_cast<float>(length_s), 0.001f);
    const float shown =
        std::min(app.seek_dragging ? app.seek_drag_value : shared.position_s.load(), range_end);

    if (two_rows) {
        ImGui::SameLine();
        const float slack = ImGui::GetContentRegionAvail().x - RECORD_BUTTON_WIDTH;
        if (slack > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + slack);
        ImGui::SetCursorPosY(row_y);
        draw_record_toggle(app);

        const float time_y = row_y + ROW_HEIGHT + ImGui::GetStyle().ItemSpacing.y;
        ImGui::SetCursorPosY(time_y);
        row_text(minutes_seconds_text(shown));
        ImGui::SameLine();
        const std::string length_text = minutes_seconds_text(length_s);
        const float length_w = ImGui::CalcTextSize(length_text.c_str()).x + ImGui::GetStyle().ItemSpacing.x;
        seek_bar(app, std::max(ImGui::GetContentRegionAvail().x - length_w, 40.0f), time_y, shown, range_end);
        ImGui::SameLine();
        ImGui::SetCursorPosY(time_y);
        row_text(length_text);
        return;
    }

    ImGui::SameLine();
    ImGui::SetCursorPosY(row_y);
    row_text(minutes_seconds_text(shown));

    ImGui::SameLine();
    // The length text and the record toggle keep their room at the end of the row.
    const float record_room = RECORD_BUTTON_WIDTH + ImGui::GetStyle().ItemSpacing.x;
    seek_bar(app, std::max(ImGui::GetContentRegionAvail().x - 60.0f - record_room, MIN_SEEK_WIDTH), row_y,
             shown, range_end);

    ImGui::SameLine();
    ImGui::SetCursorPosY(row_y);
    row_text(minutes_seconds_text(length_s));

    ImGui::SameLine();
    ImGui::SetCursorPosY(row_y);
    draw_record_toggle(app);
}

void draw_record_toggle(App& app) {
    // While recording: a red mark, the word and the take's length so far, on a dark red button.
    const bool recording = app.is_recording();
    const std::string label =
        recording ? "     녹음 " + minutes_seconds_text(app.recording->seconds()) + "###record"
                  : "     녹음###record";
    if (recording) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.45f, 0.08f, 0.10f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.55f, 0.10f, 0.12f, 1.0f));
    }
    // Nothing to record into without a running output (or while the last take is still closing).
    const bool can_start = app.engine && app.engine->record_tap() && !app.recording;
    ImGui::BeginDisabled(!recording && !can_start);
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(RECORD_BUTTON_WIDTH, ROW_HEIGHT));
    ImGui::EndDisabled();
    if (recording) ImGui::PopStyleColor(2);
    const ImVec2 min = ImGui::GetItemRectMin();
    const float radius = 5.0f;
    const ImVec2 centre(min.x + 14.0f, min.y + ROW_HEIGHT * 0.5f);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (recording)
        draw->AddCircleFilled(centre, radius, ImGui::GetColorU32(RECORD_RED));
    else
        draw->AddCircle(centre, radius, ImGui::GetColorU32(RECORD_RED), 0, 1.5f);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip(recording ? "녹음 멈추기 (Ctrl+R)" : "지금 위치부터 녹음 (Ctrl+R)");
    if (clicked) app.toggle_recording();
}
