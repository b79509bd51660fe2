// The last section of the right column: which input device feeds the microphone chain and which
// output device plays the mix. A changed choice restarts the engine once, after both rows. On the
// duplex audio layer (PipeWire) a third row, "지연 시간", chooses the frames per graph cycle the
// engine asks for and shows the cycle the graph really runs at (another program may ask for a
// smaller one, or hold it larger).

#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "engine/engine.h"

namespace {

// "128 프레임 (2.7 ms)" at 48 kHz.
std::string frames_text(unsigned frames) {
    char text[64];
    std::snprintf(text, sizeof text, "%u 프레임 (%.1f ms)", frames, double(frames) * 1000.0 / 48000.0);
    return text;
}

// The row; true when the choice changed.
bool latency_row(App& app) {
    bool changed = false;
    ImGui::PushID("latency");
    centred_label("지연 시간", ImVec2(62.0f, 20.0f));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(150.0f);
    if (ImGui::BeginCombo("##combo", frames_text(app.latency_frames).c_str())) {
        for (const unsigned frames : PIPEWIRE_QUANTUM_CHOICES) {
            if (ImGui::Selectable(frames_text(frames).c_str(), frames == app.latency_frames) &&
                frames != app.latency_frames) {
                app.latency_frames = frames;
                changed = true;
            }
        }
        ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("작을수록 목소리가 빨리 돌아오지만, 소리가 끊기면 늘려 주세요");
    ImGui::SameLine();
    const unsigned running = app.engine ? app.engine->running_quantum() : 0;
    const std::string now = running ? "지금 " + std::to_string(running) : std::string("지금 —");
    centred_label(now, ImVec2(std::max(1.0f, ImGui::GetContentRegionAvail().x - 8.0f), 20.0f),
                  running && running != app.latency_frames ? &ACCENT : nullptr);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("오디오 그래프가 지금 돌고 있는 주기 (프레임)");
    ImGui::PopID();
    return changed;
}

}  // namespace

void draw_device_settings(App& app) {
    section_heading("장치");
    // A list that opens is read again after the row (shown from the next frame): a device plugged in
    // since is offered even where the audio layer sends no hot-plug events.
    bool opened = false;
    const bool input_changed = device_row("mic", "마이크", app.input_devices, app.input_device, &opened);
    const bool output_changed = device_row("out", "출력", app.output_devices, app.output_device, &opened);
    const bool latency_changed = app.latency_setting_offered() && latency_row(app);
    if (input_changed) app.input_watch.forget();
    if (input_changed || output_changed || latency_changed) app.restart_engine();
    if (opened) app.refresh_device_lists();
}
