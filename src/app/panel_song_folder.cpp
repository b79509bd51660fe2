// The song folder ("노래 폴더") at the foot of the right column: the chosen folders with "빼기", "폴더
// 추가" (the folder dialog), the number of indexed songs, a search box that searches as the user
// types (words, Korean initials or a song number), and the hits with "재생" and "예약". The search
// runs on the App's own connection in a few milliseconds; scans run on a job.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"

namespace {

// Hits shown without scrolling; more scroll inside their box.
constexpr int VISIBLE_HITS = 6;

std::string hit_label(const SongHit& hit) {
    char number[24];
    std::snprintf(number, sizeof number, "%lld  ", static_cast<long long>(hit.number));
    std::string label = number + hit.title;
    if (!hit.artist.empty()) label += " — " + hit.artist;
    return label;
}

// A button's width for its label.
float button_width(const char* label) {
    return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

}  // namespace

void draw_song_folder_section(App& app) {
    SongFolderState& f = app.song_folder;
    ImGui::Spacing();
    if (!ImGui::CollapsingHeader("노래 폴더", ImGuiTreeNodeFlags_DefaultOpen)) return;

    std::optional<std::size_t> remove;
    const float remove_w = button_width("빼기");
    for (std::size_t i = 0; i < f.folders.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const float right = ImGui::GetWindowContentRegionMax().x;
        const std::string name = f.folders[i].string();
        ImGui::PushClipRect(
            ImGui::GetCursorScreenPos(),
            ImVec2(ImGui::GetWindowPos().x + right - remove_w - ImGui::GetStyle().ItemSpacing.x,
                   ImGui::GetCursorScreenPos().y + ImGui::GetFrameHeight()),
            true);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(name.c_str());
        ImGui::PopClipRect();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", name.c_str());
        ImGui::SameLine(right - remove_w);
        if (ImGui::SmallButton("빼기")) remove = i;
        ImGui::PopID();
    }
    if (remove) app.remove_song_folder(*remove);
    if (ImGui::Button("폴더 추가")) {
        // Opened by the window between frames, so the window keeps drawing while it is up.
        if (!app.file_request) app.file_request = App::FileRequest::song_folder;
    }
    ImGui::SameLine();
    if (f.scanning) {
        help_text("폴더를 읽는 중…");
    } else if (!f.folders.empty()) {
        help_text("곡 " + std::to_string(f.song_count) + "개");
    } else {
        help_text("노래가 든 폴더를 추가하세요");
    }
    if (f.message) {
        ImGui::PushStyleColor(ImGuiCol_Text, ALERT);
        ImGui::TextWrapped("%s", f.message->c_str());
        ImGui::PopStyleColor();
    }

    ImGui::SetNextItemWidth(-1.0f);
    if (ImGui::InputTextWithHint("##song_search", "제목, 가수, 초성(ㅇㄹㄹ) 또는 번호", &f.query))
        app.search_song_folder();

    if (f.hits.empty()) {
        if (!f.query.empty() && f.search) help_text("찾은 노래가 없어요");
        return;
    }
    const float row_h = ImGui::GetFrameHeightWithSpacing();
    const float height = row_h * static_cast<float>(std::min<std::size_t>(f.hits.size(), VISIBLE_HITS));
    std::optional<SongHit> play, reserve;
    if (ImGui::BeginChild("##song_hits", ImVec2(0.0f, height))) {
        const float buttons_w = button_width("재생") + button_width("예약") + ImGui::GetStyle().ItemSpacing.x;
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(f.hits.size()), row_h);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const SongHit& hit = f.hits[std::size_t(i)];
                ImGui::PushID(i);
                const float right = ImGui::GetWindowContentRegionMax().x;
                const std::string label = hit_label(hit);
                const ImVec2 start = ImGui::GetCursorScreenPos();
                ImGui::PushClipRect(
                    start,
                    ImVec2(ImGui::GetWindowPos().x + right - buttons_w - ImGui::GetStyle().ItemSpacing.x,
                           start.y + row_h),
                    true);
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(label.c_str());
                ImGui::PopClipRect();
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hit.path.string().c_str());
                ImGui::SameLine(right - buttons_w);
                if (ImGui::SmallButton("재생")) play = hit;
                ImGui::SameLine();
                if (ImGui::SmallButton("예약")) reserve = hit;
                ImGui::PopID();
            }
        }
    }
    ImGui::EndChild();
    if (play) app.load_file(play->path);
    if (reserve) app.reserve_file(reserve->path);
}
