// The pitch guide ("음정 가이드"): a strip in the central area above the lyrics, a piano roll of
// semitones over the last seconds of the song and the next two, with the song's notes as bars (moved
// by the key, so they stay right when the singer transposes), the sung pitch as a line and the note
// now sung; the score at the song's end, and the score's level in the strip's corner. Its switch sits
// on the microphone switch's line.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "pitch/pitch_detector.h"

namespace {

constexpr double PAST_S = 3.0;    // song seconds left of "now"
constexpr double FUTURE_S = 2.0;  // and right of it
constexpr float MIN_SPAN_SEMITONES = 14.0f;
const ImVec4 GOLDEN(1.0f, 0.78f, 0.25f, 1.0f);
const ImVec4 SECOND_PART(0.45f, 0.62f, 1.0f, 1.0f);

ImU32 colour(const ImVec4& c, float alpha) {
    return ImGui::GetColorU32(ImVec4(c.x, c.y, c.z, c.w * alpha));
}

std::string note_name(float midi) {
    const int nearest = int(std::lround(midi));
    std::string name = note_letter(nearest);
    name += std::to_string(note_octave(nearest));
    return name;
}

}  // namespace

bool pitch_guide_shown(const App& app) {
    if (!app.pitch.guide_on || !app.track) return false;
    return app.pitch.tracker || (app.lyrics && !app.lyrics->notes.empty());
}

void draw_pitch_guide(App& app, ImDrawList* list, ImVec2 min, ImVec2 max) {
    const PitchState& p = app.pitch;
    const float width = max.x - min.x, height = max.y - min.y;
    if (width < 100.0f || height < 40.0f) return;
    list->AddRectFilled(min, max, colour(METER_BACK, 0.55f), 6.0f);

    const double now = double(app.shared->position_s.load()) + double(app.lyrics_offset);
    const double t0 = now - PAST_S, t1 = now + FUTURE_S;
    const float key = app.shared->key.load();
    auto x_of = [&](double t) { return min.x + float((t - t0) / (t1 - t0)) * width; };

    // The vertical range: the notes near now (a little wider than drawn, so it moves seldom), else
    // the recent singing, else around middle C.
    float low = INFINITY, high = -INFINITY;
    const std::vector<SungNote>* notes = app.lyrics ? &app.lyrics->notes : nullptr;
    if (notes) {
        for (const SungNote& note : *notes) {
            if (note.end_s < t0 - 2.0 || note.start_s > t1 + 6.0) continue;
            low = std::min(low, float(note.pitch) + key);
            high = std::max(high, float(note.pitch) + key);
        }
    }
    if (!(low <= high)) {
        for (const SungPoint& point : p.sung) {
            if (std::isnan(point.midi)) continue;
            low = std::min(low, point.midi);
            high = std::max(high, point.midi);
        }
    }
    if (!(low <= high)) low = high = 60.0f;
    const float middle = std::round((low + high) * 0.5f);
    const float span = std::max(MIN_SPAN_SEMITONES, high - low + 4.0f);
    const float bottom_midi = middle - span * 0.5f;
    const float row = height / span;
    auto y_of = [&](float midi) { return max.y - (midi - bottom_midi) * row; };
    // A voice an octave or two away from the notes is drawn in their octave (the score ignores it).
    auto folded = [&](float midi) {
        while (midi > middle + 6.0f) midi -= 12.0f;
        while (midi < middle - 6.0f) midi += 12.0f;
        return midi;
    };

    // Semitone lines, the Cs brighter.
    for (int m = int(std::ceil(bottom_midi)); m <= int(std::floor(bottom_midi + span)); ++m) {
        const float y = y_of(float(m));
        list->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), colour(MUTED, m % 12 == 0 ? 0.45f : 0.12f));
    }

    if (notes) {
        for (const SungNote& note : *notes) {
            if (note.end_s < t0 || note.start_s > t1) continue;
            const float y = y_of(float(note.pitch) + key);
            const ImVec4 c = note.player == 2 ? SECOND_PART
                             : note.kind == NoteKind::golden || note.kind == NoteKind::golden_rap ? GOLDEN
                                                                                                  : BRIGHT;
            const float alpha = note.kind == NoteKind::freestyle ? 0.25f : 0.7f;
            list->AddRectFilled(ImVec2(std::max(min.x, x_of(note.start_s)), y - row * 0.45f),
                                ImVec2(std::min(max.x, x_of(note.end_s)), y + row * 0.45f), colour(c, alpha),
                                row * 0.3f);
        }
    }

    // The sung line, broken where the voice stopped.
    const ImU32 line_colour = colour(ACCENT, 1.0f);
    const SungPoint* previous = nullptr;
    for (const SungPoint& point : p.sung) {
        if (point.song_s < t0 || point.song_s > now + 0.1) {
            previous = nullptr;
            continue;
        }
        if (std::isnan(point.midi)) {
            previous = nullptr;
            continue;
        }
        const ImVec2 here(x_of(point.song_s), y_of(folded(point.midi)));
        if (previous && point.song_s - previous->song_s < 0.05 &&
            std::fabs(folded(point.midi) - folded(previous->midi)) < 3.0f)
            list->AddLine(ImVec2(x_of(previous->song_s), y_of(folded(previous->midi))), here, line_colour,
                          3.0f);
        else
            list->AddCircleFilled(here, 1.8f, line_colour);
        previous = &point;
    }

    // Now, the strip's name and the note being sung.
    const float now_x = x_of(now);
    list->AddLine(ImVec2(now_x, min.y), ImVec2(now_x, max.y), colour(BRIGHT, 0.35f), 1.5f);
    list->AddText(ImVec2(min.x + 8.0f, min.y + 4.0f), colour(MUTED, 1.0f), "음정 가이드");
    if (notes && !notes->empty()) {
        // The score's level, beside the strip's name.
        static const char* const LEVELS[] = {"쉬움", "보통", "어려움"};
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(min.x + 16.0f + ImGui::CalcTextSize("음정 가이드").x, min.y + 2.0f));
        int level = int(app.pitch.level);
        ImGui::SetNextItemWidth(ImGui::CalcTextSize("어려움").x + ImGui::GetFrameHeight() + 12.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6.0f, 1.0f));
        if (ImGui::Combo("##score_level", &level, LEVELS, 3)) app.pitch.level = ScoreLevel(level);
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("점수 기준: 쉬움 ±100, 보통 ±50, 어려움 ±25 센트");
        ImGui::SetCursorScreenPos(cursor);
    }
    if (p.current_midi) {
        const std::string name = note_name(*p.current_midi);
        const ImVec2 size = ImGui::CalcTextSize(name.c_str());
        list->AddText(ImVec2(max.x - size.x - 8.0f, min.y + 4.0f), colour(ACCENT, 1.0f), name.c_str());
    }
    if (p.final_score && !app.shared->playing.load()) {
        std::string text = "점수 " + std::to_string(*p.final_score) + "점";
        if (p.best_score) text += "  (최고 " + std::to_string(*p.best_score) + "점)";
        const ImVec2 size = ImGui::CalcTextSize(text.c_str());
        const ImVec2 at((min.x + max.x - size.x) * 0.5f, (min.y + max.y - size.y) * 0.5f);
        list->AddRectFilled(ImVec2(at.x - 12.0f, at.y - 6.0f),
                            ImVec2(at.x + size.x + 12.0f, at.y + size.y + 6.0f), colour(METER_BACK, 0.95f),
                            6.0f);
        list->AddText(at, colour(ACCENT, 1.0f), text.c_str());
    }
}

void draw_pitch_switch(App& app) {
    // On the microphone switch's line, at the column's right edge: the column keeps its height.
    const char* label = "음정 가이드";
    const float box =
        ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - box));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
    ImGui::Checkbox(label, &app.pitch.guide_on);
    ImGui::PopStyleVar();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("마이크를 켜면 부르는 음이 보여요. 음표가 있는 UltraStar 곡(.txt)은 점수도 매겨요");
}
