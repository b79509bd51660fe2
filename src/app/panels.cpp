#include "app/panels.h"

#include <imgui.h>

#include "app/app.h"
#include "app/ui_style.h"
#include "platform/version.h"

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// The bottom bar holds one row of 32-point controls between two 6-point gaps, or two rows when it is
// too narrow for one.
float bottom_bar_height(float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rows = float(playback_row_count(width - 2.0f * style.WindowPadding.x));
    return 6.0f + rows * 32.0f + (rows - 1.0f) * style.ItemSpacing.y + 6.0f + 2.0f * style.WindowPadding.y +
           2.0f * style.ItemSpacing.y;
}

}  // namespace

bool space_shortcut_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.WantTextInput || ImGui::IsAnyItemActive()) return false;
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), true);
}

void draw_panels(App& app) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 origin = vp->WorkPos;
    const float width = vp->WorkSize.x, height = vp->WorkSize.y;
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImU32 separator = ImGui::GetColorU32(ImGuiCol_Separator);

    // 1. Left column: the widths are fixed; dragging the edge changes nothing.
    ImGui::SetNextWindowPos(origin);
    ImGui::SetNextWindowSize(ImVec2(LEFT_PANEL_WIDTH, height));
    if (ImGui::Begin("##left_panel", nullptr,
                     PANEL_FLAGS | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        draw_track_picker(app);
        draw_lyrics_controls(app);
        // The reservation list sits at the foot of the column, below whatever the lyrics left.
        const float foot = ImGui::GetWindowContentRegionMax().y - app.queue_panel_height;
        if (ImGui::GetCursorPosY() < foot) ImGui::SetCursorPosY(foot);
        draw_queue_panel(app);
    }
    ImGui::End();

    // 2. Right column: one vertical scroll area holding the mixer and the devices.
    ImGui::SetNextWindowPos(ImVec2(origin.x + width - RIGHT_PANEL_WIDTH, origin.y));
    ImGui::SetNextWindowSize(ImVec2(RIGHT_PANEL_WIDTH, height));
    if (ImGui::Begin("##right_panel", nullptr, PANEL_FLAGS)) {
        draw_mixer_panel(app);
        draw_device_settings(app);
        draw_recording_section(app);
        draw_song_folder_section(app);
        // The about line, at the foot of the column's scroll area.
        ImGui::Spacing();
        help_text("튠복스 " TUNEVOX_VERSION);
    }
    ImGui::End();

    // 3. Bottom bar, between the side columns.
    const float middle_width = std::max(0.0f, width - LEFT_PANEL_WIDTH - RIGHT_PANEL_WIDTH);
    const float bar = bottom_bar_height(middle_width);
    ImGui::SetNextWindowPos(ImVec2(origin.x + LEFT_PANEL_WIDTH, origin.y + height - bar));
    ImGui::SetNextWindowSize(ImVec2(middle_width, bar));
    if (ImGui::Begin("##bottom_panel", nullptr,
                     PANEL_FLAGS | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        ImGui::Dummy(ImVec2(0.0f, 6.0f - ImGui::GetStyle().ItemSpacing.y));
        draw_playback_row(app);
        ImGui::Dummy(ImVec2(0.0f, 6.0f - ImGui::GetStyle().ItemSpacing.y));
    }
    ImGui::End();

    // 4. Central area: everything that is left.
    ImGui::SetNextWindowPos(ImVec2(origin.x + LEFT_PANEL_WIDTH, origin.y));
    ImGui::SetNextWindowSize(ImVec2(middle_width, std::max(0.0f, height - bar)));
    if (ImGui::Begin("##central_panel", nullptr,
                     PANEL_FLAGS | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        draw_lyrics_view(app);
    }
    ImGui::End();

    // The side columns' separator lines on their inner edges.
    fg->AddLine(ImVec2(origin.x + LEFT_PANEL_WIDTH, origin.y),
                ImVec2(origin.x + LEFT_PANEL_WIDTH, origin.y + height), separator);
    fg->AddLine(ImVec2(origin.x + width - RIGHT_PANEL_WIDTH, origin.y),
                ImVec2(origin.x + width - RIGHT_PANEL_WIDTH, origin.y + height), separator);
}
