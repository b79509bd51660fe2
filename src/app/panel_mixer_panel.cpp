// The right column's sound settings: speed, tempo, key and vocal reduction of the backing track, the
// volumes and the echo, and the microphone with its level meter, gate, noise suppressor, low cut and
// echo canceller. Every control is bound to one EngineShared cell; the audio threads read the cells
// on their own schedule.

#include <imgui.h>

#include "app/app.h"
#include "app/widget_notes.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"

void draw_mixer_panel(App& app) {
    EngineShared& shared = *app.shared;

    section_heading("재생 조절");
    slider_row("속도", shared.speed, {0.5f, 1.5f, 0.01f, 1.0f, ValueKind::percent});
    slider_row("템포", shared.tempo, {0.5f, 1.5f, 0.01f, 1.0f, ValueKind::percent});
    slider_row("키", shared.key, {-12.0f, 12.0f, 1.0f, 0.0f, ValueKind::signed_whole});
    help_text("속도: 음정까지 같이 변함 · 템포: 음정 유지 · 키: 길이 유지");
    slider_row("목소리 줄이기", shared.vocal_reduction, {0.0f, 1.0f, 0.01f, 0.0f, ValueKind::percent});
    if (app.track_nearly_mono && shared.vocal_reduction.load() > 0.0f) {
        // Said plainly rather than pretending: without a side signal the centre is nearly all.
        ImGui::PushStyleColor(ImGuiCol_Text, ALERT);
        ImGui::TextWrapped("이 곡은 거의 모노라서 목소리를 잘 줄일 수 없어요");
        ImGui::PopStyleColor();
    }

    section_heading("볼륨");
    slider_row("브금", shared.bgm_volume, {0.0f, 1.5f, 0.01f, 0.8f, ValueKind::percent});
    slider_row("목소리", shared.voice_volume, {0.0f, 3.0f, 0.01f, 1.0f, ValueKind::percent});
    slider_row("에코", shared.echo_level, {0.0f, 1.0f, 0.01f, 0.3f, ValueKind::percent});
    slider_row("에코 간격", shared.echo_interval_ms, {40.0f, 500.0f, 5.0f, 180.0f, ValueKind::milliseconds});
    slider_row("에코 반복", shared.echo_repeat, {0.0f, 0.85f, 0.01f, 0.35f, ValueKind::percent});

    section_heading("마이크");
    // The text and the selected look come from the value before this frame's click.
    const bool mic_on = shared.mic_on.load();
    const char* mic_text = mic_on ? "마이크 켜짐" : "마이크 꺼짐 (눌러서 켜기)";
    const float mic_width = ImGui::CalcTextSize(mic_text).x;
    ImGui::PushID("mic_switch");
    if (ImGui::Selectable(mic_text, mic_on, 0, ImVec2(mic_width, 0.0f))) shared.mic_on.store(!mic_on);
    note_widget("마이크 스위치");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("스피커로 들으면 하울링이 날 수 있어요. 헤드폰을 권장해요");
    ImGui::PopID();
    draw_pitch_switch(app);
    // Switched on without a microphone (it went away, or none could be opened): said where the
    // switch is, as the status line may since show something else.
    if (mic_on && app.engine && !app.engine->has_input())
        help_text("마이크를 쓸 수 없어요: 장치를 확인해 주세요");

    draw_level_meter(shared);
    vertical_gap(4.0f);

    slider_row("게이트", shared.gate_db, {-80.0f, -20.0f, 1.0f, -55.0f, ValueKind::decibels});
    slider_row("AI 소음제거", shared.denoise, {0.0f, 1.0f, 0.01f, 0.0f, ValueKind::percent});

    bool low_cut = shared.low_cut.load();
    if (ImGui::Checkbox("저음 잡음 컷 (100Hz 이하)", &low_cut)) shared.low_cut.store(low_cut);
    // On the low cut's line, so the column keeps its height.
    ImGui::SameLine();
    bool echo_cancel = shared.echo_cancel.load();
    if (ImGui::Checkbox("반주 울림 제거", &echo_cancel)) shared.echo_cancel.store(echo_cancel);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "스피커에서 나온 반주와 목소리가 마이크로 다시 들어가는 것을 지워요. "
            "헤드폰으로 들으면 필요 없어요");

    // The suppressor's lag as bench/latency_bench measures it end to end (the voice with
    // "AI 소음제거" on against off, on PulseAudio): a 10 ms frame to fill (5 ms on average) and one
    // frame of lag.
    help_text("게이트: 눈금보다 작은 소리를 차단. AI 소음제거를 켜면 마이크가 약 15ms 늦어져요");

    // "지연 확인": a short chirp through the speakers, timed in the microphone.
    if (ImGui::Button("지연 확인")) app.start_latency_check();
    note_widget("지연 확인");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("스피커로 짧은 소리를 내서 마이크까지 걸리는 시간을 재요");
    if (!app.latency_check.text.empty()) {
        ImGui::SameLine();
        ImGui::TextUnformatted(app.latency_check.text.c_str());
    }
}
