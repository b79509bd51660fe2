// The right column's last section, "녹음": whether the dry voice goes to a file of its own, and the
// last take with "들어보기" (played through the output in place of the paused song) and "폴더 열기".

#include <imgui.h>

#include "app/app.h"
#include "app/widget_notes.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"

void draw_recording_section(App& app) {
    section_heading("녹음");
    ImGui::BeginDisabled(app.is_recording());
    ImGui::Checkbox("목소리만 따로 저장", &app.record_dry_voice);
    note_widget("목소리만 따로 저장");
    ImGui::EndDisabled();

    if (app.last_take) {
        help_text(app.last_take->filename().string());
        ImGui::BeginDisabled(app.is_recording() || !app.engine);
        const bool playing = app.take_playing || app.take_loading;
        if (ImGui::Button(playing ? "멈춤###take_play" : "들어보기###take_play", ImVec2(96.0f, 0.0f)))
            app.toggle_take_playback();
        ImGui::EndDisabled();
        ImGui::SameLine();
    } else {
        help_text("재생 줄의 녹음(Ctrl+R)으로 지금 위치부터 녹음해요");
    }
    if (ImGui::Button("폴더 열기", ImVec2(96.0f, 0.0f))) app.open_recordings_folder();
}
