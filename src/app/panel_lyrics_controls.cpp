// The lyrics section of the left column: search by hand, open a lyrics file, correct the timing,
// read the lyrics status and pick lyrics from the search hits.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/app.h"
#include "app/font_atlas.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "lyrics/lyrics_search.h"
#include "lyrics/lyrics_timing.h"
#include "platform/file_dialog.h"

namespace {

constexpr float OFFSET_LIMIT_S = 60.0f;
constexpr float PI = 3.14159265f;

// ImGui has no spinner: a three-quarter arc turning once a second, one text line high.
void spinner() {
    const float size = ImGui::GetFrameHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    const float radius = size * 0.5f - 3.0f;
    const float start = static_cast<float>(ImGui::GetTime()) * 2.0f * PI;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PathArcTo(centre, radius, start, start + 1.5f * PI, 24);
    list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

// The lyrics status line at 12.5 points in MUTED, wrapping.
void status_line(const std::string& text) {
    FontLibrary* fonts = ui_fonts();
    ImFont* small = fonts ? fonts->fonts().small : nullptr;
    if (small) ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, MUTED);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (small) ImGui::PopFont();
}

}  // namespace

void draw_lyrics_controls(App& app) {
    section_heading("가사");

    ImGui::SetNextItemWidth(-FLT_MIN);
    // Enter in the box returns true and lets go of the keyboard; leaving it otherwise does not search.
    bool search = ImGui::InputTextWithHint("##lyrics_query", "가수 제목", &app.lyrics_query,
                                           ImGuiInputTextFlags_EnterReturnsTrue);

    if (ImGui::Button("가사 검색")) search = true;
    ImGui::SameLine();
    if (ImGui::Button(".lrc 열기")) {
        static const FileFilter LYRICS{"가사", {"lrc", "txt"}};
        if (std::optional<std::filesystem::path> path = open_file_dialog(LYRICS)) app.load_lyrics_file(*path);
    }
    if (app.lyrics_searching) {
        ImGui::SameLine();
        spinner();
    }
    // Enter and the button in one frame start one search; a blank box starts none.
    if (search) app.start_lyrics_search(false);

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("싱크 보정");
    ImGui::SameLine();
    // The field keeps the offset inside its range, also after the buttons pushed it out last frame.
    app.lyrics_offset = std::clamp(app.lyrics_offset, -OFFSET_LIMIT_S, OFFSET_LIMIT_S);
    ImGui::SetNextItemWidth(90.0f);
    ImGui::DragFloat("##lyrics_offset", &app.lyrics_offset, 0.05f, -OFFSET_LIMIT_S, OFFSET_LIMIT_S, "%.2f초",
                     ImGuiSliderFlags_AlwaysClamp);
    ImGui::SameLine();
    if (ImGui::Button("-0.5")) app.lyrics_offset -= 0.5f;
    ImGui::SameLine();
    if (ImGui::Button("+0.5")) app.lyrics_offset += 0.5f;

    if (!app.lyrics_status.empty()) status_line(app.lyrics_status);

    // The hit list: as high as its content, never higher than the rest of the column. Every hit is
    // one text line, so the height and the rows in view need no pass over all hits.
    if (app.lyric_hits.empty()) return;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float row_height = ImGui::GetTextLineHeight() + spacing;
    const float content = row_height * float(app.lyric_hits.size()) - spacing;
    const float height = std::max(1.0f, std::min(content, ImGui::GetContentRegionAvail().y - app.queue_panel_height));
    std::optional<std::size_t> chosen;
    if (ImGui::BeginChild("##lyric_hits", ImVec2(0.0f, height))) {
        // Only the rows in view are laid out: a list of thousands costs no more than a screenful.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(app.lyric_hits.size()), row_height);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                ImGui::PushID(i);
                if (text_selectable(lrc_hit_label(app.lyric_hits[std::size_t(i)]))) chosen = std::size_t(i);
                ImGui::PopID();
            }
        }
    }
    ImGui::EndChild();

    // Picking a hit changes only the lyrics, and only when the hit holds some. It is the user's
    // latest choice: a lyrics file still being read no longer replaces it.
    if (chosen) {
        if (std::optional<Lyrics> picked = lyrics_from_hit(app.lyric_hits[*chosen])) {
            app.lyrics = std::move(*picked);
            ++app.lyrics_file_serial;
            app.picked_lyrics_hit = app.lyric_hits[*chosen];  // remembered for the song
        }
    }
}
