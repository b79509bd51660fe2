// The upper section of the left column: open a local audio file, or find a video on YouTube through
// yt-dlp and download its audio. Every action starts a background job through the App; the panel
// never waits for one.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "platform/file_dialog.h"

namespace {

// Height of the result list's content: each item is its two text lines, the item spacing and the
// 2-point gap; no spacing after the last gap.
float hit_list_height(const std::vector<std::string>& labels) {
    if (labels.empty()) return 0.0f;
    float height = 0.0f;
    for (const std::string& label : labels)
        height += ImGui::CalcTextSize(label.c_str()).y + ImGui::GetStyle().ItemSpacing.y + 2.0f;
    return height;
}

}  // namespace

void draw_track_picker(App& app) {
    section_heading("반주 고르기");

    if (ImGui::Button("내 파일 열기 (끌어다 놓아도 돼요)", ImVec2(ImGui::GetContentRegionAvail().x, 30.0f))) {
        static const FileFilter AUDIO{"오디오", {"mp3", "wav", "flac", "m4a", "aac", "ogg", "mp4", "mkv"}};
        app.open_audio_files(open_files_dialog(AUDIO));
    }
    vertical_gap(6.0f);

    if (!app.ytdlp_path) {
        ImGui::TextColored(MUTED, "%s", "유튜브 검색에는 yt-dlp가 필요해요");
        if (ImGui::Button("yt-dlp 설치하기")) app.start_ytdlp_install();
    } else {
        ImGui::SetNextItemWidth(-FLT_MIN);
        // With EnterReturnsTrue the box returns true, and lets go of the keyboard, when Enter is
        // pressed in it: leaving the box any other way does not search.
        bool search = ImGui::InputTextWithHint("##yt_search", "노래 제목 또는 유튜브 링크", &app.search_text,
                                               ImGuiInputTextFlags_EnterReturnsTrue);

        ImGui::Checkbox("검색어에 inst 붙이기", &app.append_inst);
        ImGui::SameLine();
        const char* button = "유튜브 검색";
        const float button_width = ImGui::CalcTextSize(button).x + 2.0f * ImGui::GetStyle().FramePadding.x;
        const float slack = ImGui::GetContentRegionAvail().x - button_width;
        if (slack > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + slack);
        if (ImGui::Button(button)) search = true;

        // Enter and the button in one frame start one search.
        if (search) {
            if (std::optional<std::string> query = video_query(app.search_text, app.append_inst))
                app.start_video_search(*query);
        }
    }

    // The result list: at most half of the column's remaining height, the rest is for the lyrics.
    std::vector<std::string> labels;
    labels.reserve(app.yt_hits.size());
    for (const YtHit& hit : app.yt_hits) labels.push_back(yt_hit_label(hit));
    const float max_height = std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.5f);
    // ImGui reads a height of 0 as "fill the window", so an empty list still gets one point.
    const float height = std::max(1.0f, std::min(hit_list_height(labels), max_height));
    std::optional<YtHit> chosen, reserved;
    if (ImGui::BeginChild("##yt_hits", ImVec2(0.0f, height))) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 row = ImGui::GetCursorPos();
            if (text_selectable(labels[i])) chosen = app.yt_hits[i];  // the last click wins
            // "예약" over the item's right end reserves the hit instead of playing it now.
            ImGui::SetItemAllowOverlap();
            const ImVec2 after = ImGui::GetCursorPos();
            const float reserve_w = ImGui::CalcTextSize("예약").x + 2.0f * ImGui::GetStyle().FramePadding.x;
            ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - reserve_w, row.y));
            if (ImGui::SmallButton("예약")) reserved = app.yt_hits[i];
            ImGui::SetCursorPos(after);
            ImGui::PopID();
            vertical_gap(2.0f);
        }
    }
    ImGui::EndChild();

    if (chosen && app.ytdlp_path) app.start_download(*chosen);
    if (reserved) app.reserve_video(*reserved);
}
