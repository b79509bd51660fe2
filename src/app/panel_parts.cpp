/*
 * Turns slider values, meter levels, search text and result entries into display text, and draws
 * the small ImGui widgets the panels share. Values are rounded half to even through
 * whole_half_even and whole before value_text formats them. slider_row snaps a dragged value with
 * snap_to_step, stores it in the atomic cell, and shows value_text beside it. Text from outside
 * goes through drawable_text before it is drawn, and draw_cut_text shortens it with
 * cut_with_ellipsis, using ImGui's text width.
 */
#include "app/panel_parts.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/lyrics_view.h"
#include "app/ui_style.h"
#include "app/widget_notes.h"
#include "base/utf8.h"
#include "rt/engine_shared.h"
#include "ytdlp/search.h"

double whole_half_even(double v) {
    double r = std::round(v);  // halves away from zero
    // Only exact halves take this path. 2.5 gives 2·round(1.25) = 2, 3.5 gives 2·round(1.75) = 4,
    // and −2.5 gives −2.
    if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
    return r;
}

namespace {

// The whole number of a value as an integer; values far outside any control's range are capped so
// the conversion stays defined.
long long whole(double v) {
    // NaN has no order, so clamp could not bound it; it reads as 0.
    if (std::isnan(v)) return 0;
    return static_cast<long long>(std::clamp(whole_half_even(v), -1e15, 1e15));
}

}  // namespace

std::string value_text(float v, ValueKind kind) {
    switch (kind) {
        case ValueKind::percent:
            // 0.125 becomes 12.5, which rounds to the even 12, giving "12%".
            return std::to_string(whole(double(v) * 100.0)) + "%";
        case ValueKind::signed_whole: {
            long long n = whole(v);
            // Zero takes the plus sign, so it reads "+0".
            std::string text(n < 0 ? "-" : "+");
            text += std::to_string(n < 0 ? -n : n);
            return text;
        }
        case ValueKind::milliseconds:
            return std::to_string(whole(v)) + "ms";
        case ValueKind::decibels:
            // −79.5 would round half-even to −80, so every value that would read −80dB or lower
            // shows the word instead.
            if (v <= -79.5f) return "끔";
            return std::to_string(whole(v)) + "dB";
    }
    // Reached only for a kind outside the enum's listed values.
    return {};
}

float meter_fraction(float db) {
    // −40 dB gives 0.5, −100 dB clamps to 0, and +3 dB clamps to 1.
    return std::clamp((db + 80.0f) / 80.0f, 0.0f, 1.0f);
}

std::optional<std::string> video_query(std::string_view search_text, bool append_inst) {
    std::string text = trim_unicode_space(search_text);
    if (text.empty()) return std::nullopt;
    const bool link = text.starts_with("http://") || text.starts_with("https://");
    if (!link && append_inst) text += " inst";
    return text;
}

std::string yt_hit_label(const YtHit& hit) {
    // Without a duration the label ends in " · ".
    return hit.title + "\n" + hit.channel + " · " + (hit.duration ? minutes_seconds_text(*hit.duration) : "");
}

std::string cut_with_ellipsis(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width_of) {
    // A text that fits is returned without "…".
    if (width_of(text) <= max_width) return std::string(text);
    const std::string ELLIPSIS = "…";
    // Byte offsets where a character starts; the head keeps whole characters only.
    std::vector<std::size_t> starts;
    // Bytes of the form 10xxxxxx continue a UTF-8 character; every other byte starts one. For "a가"
    // the starts are {0, 1, 4}.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    // Binary search on the number of characters kept. lo = 0 (ellipsis alone) is the fallback; mid
    // rounds up so that lo = mid always moves forward. It relies on width growing with the head's
    // length.
    std::size_t lo = 0, hi = starts.size() - 1;  // characters kept
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (width_of(std::string(text.substr(0, starts[mid])) + ELLIPSIS) <= max_width)
            lo = mid;
        else
            hi = mid - 1;
    }
    // When even "…" alone is wider than max_width, "…" is still returned.
    return std::string(text.substr(0, starts[lo])) + ELLIPSIS;
}

void draw_cut_text(ImDrawList* list, ImVec2 pos, float max_width, std::string_view original,
                   unsigned colour) {
    const std::string whole = drawable_text(original);
    const std::string_view text = whole;
    const auto width_of = [](std::string_view part) {
        return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
    };
    const std::string shown = cut_with_ellipsis(text, max_width, width_of);
    list->AddText(pos, colour, shown.data(), shown.data() + shown.size());
    // The hover text is the converted text. Passing it through "%.*s" with its length keeps any
    // '%' in it from being read as a format, and it needs no terminator.
    if (shown.size() != text.size() &&
        ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + max_width, pos.y + ImGui::GetTextLineHeight())) &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem |
                               ImGuiHoveredFlags_ChildWindows))
        ImGui::SetTooltip("%.*s", int(text.size()), text.data());
}

float snap_to_step(float v, float lo, float hi, float step) {
    // Worked in double: v 0.537, lo 0, step 0.01 gives round(53.7) = 54, so 0.54. The clamp
    // catches a step that rounds past hi.
    double snapped = double(lo) + std::round((double(v) - lo) / step) * step;
    return std::clamp(static_cast<float>(snapped), lo, hi);
}

void slider_row(const char* label, AtomicF32& cell, const SliderSpec& spec) {
    ImGui::PushID(label);
    float v = cell.load();
    // A label wider than its column ("목소리 줄이기") is drawn smaller rather than over the slider.
    const float label_width = ImGui::CalcTextSize(label).x;
    // 62 points is the label column. A label 93 wide is drawn at scale 0.667, and the scale goes
    // back to 1 afterwards so later items keep full size.
    const bool squeezed = label_width > 62.0f;
    if (squeezed) ImGui::SetWindowFontScale(62.0f / label_width);
    centred_label(label, ImVec2(62.0f, 20.0f));
    if (squeezed) ImGui::SetWindowFontScale(1.0f);

    ImGui::SameLine();
    ImGui::SetNextItemWidth(138.0f);
    // The slider edits a copy. After snapping, the cell is written only when the step changed, so
    // a drag within one step writes nothing.
    float edited = v;
    // No value text of its own ("" format): the row shows it in its own box, in whole steps.
    if (ImGui::SliderFloat("##slider", &edited, spec.min, spec.max, "", ImGuiSliderFlags_AlwaysClamp)) {
        edited = snap_to_step(edited, spec.min, spec.max, spec.step);
        if (edited != v) {
            cell.store(edited);
            v = edited;
        }
    }

    ImGui::SameLine();
    centred_label(value_text(v, spec.kind), ImVec2(50.0f, 20.0f), &ACCENT);

    ImGui::SameLine();
    // The reset is stored directly; the value box shows it from the next frame on.
    if (ImGui::Button("↺")) cell.store(spec.reset);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("기본값으로");
    ImGui::PopID();
}

bool device_row(const char* combo_id, const char* label, const std::vector<std::string>& names,
                std::optional<std::string>& choice, bool* opened) {
    // Kept to compare with the choice after the list has been used.
    const std::optional<std::string> before = choice;
    ImGui::PushID(combo_id);
    centred_label(label, ImVec2(46.0f, 20.0f));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - 8.0f));
    const std::string face = choice ? *choice : std::string("시스템 기본");
    // The face is drawn by ImGui as given: a device name holding "##" would be cut there, which only
    // changes how it looks, not what is chosen.
    // Noted by its own rectangle: once open, the last item is the list's window.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Noted before BeginCombo; CalcItemWidth uses the width set just above.
    note_widget_at(std::string(label) + " 장치", at,
                   ImVec2(at.x + ImGui::CalcItemWidth(), at.y + ImGui::GetFrameHeight()));
    const bool open = ImGui::BeginCombo("##combo", face.c_str());
    if (open) {
        if (opened && ImGui::IsWindowAppearing()) *opened = true;
        if (ImGui::Selectable("시스템 기본", !choice.has_value())) choice.reset();
        note_widget(std::string(label) + " 장치: 시스템 기본");
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The index ID keeps rows with equal names apart, since text_selectable always uses
            // "##item".
            ImGui::PushID(static_cast<int>(i));
            if (text_selectable(names[i], choice && *choice == names[i])) choice = names[i];
            note_widget(std::string(label) + " 장치: " + names[i]);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    // Picking the name already chosen returns false. Switching to or from the system default
    // returns true.
    return before != choice;
}

void vertical_gap(float points) {
    // A dummy of that height with no spacing of its own after it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    ImGui::Dummy(ImVec2(0.0f, points));
    ImGui::PopStyleVar();
}

bool text_selectable(std::string_view original, bool selected) {
    const std::string shown = drawable_text(original);
    const std::string_view text = shown;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    // The Selectable has no visible label and spans the column at the text's height. The text is
    // then drawn over it at the saved position.
    const bool clicked = ImGui::Selectable("##item", selected, 0, ImVec2(0.0f, size.y));
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    return clicked;
}

void draw_level_meter(const EngineShared& shared) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x - 8.0f);
    const float height = 12.0f;
    ImGui::Dummy(ImVec2(width, height));  // takes room, no input
    const ImVec2 max(min.x + width, min.y + height);

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, ImGui::GetColorU32(METER_BACK), 3.0f);
    const float level = meter_fraction(shared.mic_level_db.load());
    // At −80 dB or below the fraction is 0 and no bar is drawn.
    if (level > 0.0f) {
        const ImVec4& colour = shared.gate_open.load() ? METER_OPEN : MUTED;
        list->AddRectFilled(min, ImVec2(min.x + width * level, max.y), ImGui::GetColorU32(colour), 3.0f);
    }
    // The gate mark reaches 2 points above and below the bar.
    const float gate_x = min.x + width * meter_fraction(shared.gate_db.load());
    list->AddLine(ImVec2(gate_x, min.y - 2.0f), ImVec2(gate_x, max.y + 2.0f), ImGui::GetColorU32(ACCENT),
                  2.0f);
}
