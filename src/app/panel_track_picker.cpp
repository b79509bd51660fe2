// The upper section of the left column: open a local audio file, or find a video on YouTube through
// yt-dlp and download its audio. Every action starts a background job through the App; the panel
// never waits for one.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/jobs.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "platform/file_dialog.h"

namespace {

// Height of one result: its two text lines, the item spacing and the 2-point gap. Every result is
// taken to be this high, so the list's height and the rows in view need no pass over all results.
float hit_row_height() {
    return ImGui::CalcTextSize("A\nA").y + ImGui::GetStyle().ItemSpacing.y + 2.0f;
}

bool install_running(const App& app) {
    return app.busy && (*app.busy == BUSY_YTDLP_INSTALL || *app.busy == BUSY_DENO_INSTALL);
}

// A line in colour with, when offered and no install runs, a small button after it.
bool notice_with_button(const App& app, const std::string& text, const ImVec4& colour, const char* button) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    if (button == nullptr || install_running(app)) return false;
    return ImGui::SmallButton(button);
}

// What the picker says about yt-dlp and its runtime above the search box: an old or broken yt-dlp,
// the last run's notice, a missing JavaScript runtime; each with the one button that helps.
void draw_ytdlp_health(App& app) {
    bool update_shown = false;
    if (app.ytdlp_state == YtdlpState::stale || app.ytdlp_state == YtdlpState::broken) {
        const std::string text =
            app.ytdlp_state == YtdlpState::broken
                ? std::string("yt-dlp가 실행되지 않아요")
                : "yt-dlp가 오래됐어요" + (app.ytdlp_version.empty() ? "" : " (" + app.ytdlp_version + ")");
        if (notice_with_button(app, text, ALERT, "업데이트")) app.start_ytdlp_install();
        update_shown = true;
    }
    if (app.ytdlp_notice) {
        const char* button = app.ytdlp_notice->offer_update && !update_shown ? "업데이트" : nullptr;
        if (notice_with_button(app, app.ytdlp_notice->text, ALERT, button)) app.start_ytdlp_install();
        update_shown |= button != nullptr;
    }
    if (!app.js_runtime && update_shown) ImGui::TextColored(MUTED, "%s", "업데이트하면 deno도 함께 설치해요");
    if (!app.js_runtime && !update_shown) {
        if (notice_with_button(app, "자바스크립트 런타임(deno)이 없어 일부 영상이 안 될 수 있어요", MUTED,
                               "deno 설치하기"))
            app.start_deno_install();
    }
}

// The running search, download or install with its way out.
void draw_cancel_row(App& app) {
    if (!app.running_cancel || !app.busy) return;
    std::string text = *app.busy;
    if (app.download_percent) {
        text += ' ';
        text += std::to_string(*app.download_percent);
        text += '%';
    }
    ImGui::TextColored(MUTED, "%s", text.c_str());
    ImGui::SameLine();
    if (ImGui::SmallButton("취소")) app.cancel_running_job();
}

}  // namespace

void draw_track_picker(App& app) {
    section_heading("반주 고르기");

    if (ImGui::Button("내 파일 열기 (끌어다 놓아도 돼요)", ImVec2(ImGui::GetContentRegionAvail().x, 30.0f))) {
        static const FileFilter AUDIO{"오디오", {"mp3", "wav", "flac", "m4a", "aac", "ogg", "mp4", "mkv", "txt"}};
        app.open_audio_files(open_files_dialog(AUDIO));
    }
    vertical_gap(6.0f);

    if (!app.tools_checked) {
        ImGui::TextColored(MUTED, "%s", "yt-dlp 찾는 중…");
    } else if (!app.ytdlp_path) {
        ImGui::TextColored(MUTED, "%s", "유튜브 검색에는 yt-dlp가 필요해요");
        if (!install_running(app) && ImGui::Button("yt-dlp 설치하기")) app.start_ytdlp_install();
    } else {
        draw_ytdlp_health(app);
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
    draw_cancel_row(app);

    // The result list: at most half of the column's remaining height, the rest is for the lyrics.
    const float max_height = std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.5f);
    const float row_height = hit_row_height();
    // ImGui reads a height of 0 as "fill the window", so an empty list still gets one point.
    const float height = std::max(1.0f, std::min(row_height * float(app.yt_hits.size()), max_height));
    std::optional<YtHit> chosen, reserved;
    if (ImGui::BeginChild("##yt_hits", ImVec2(0.0f, height))) {
        // Only the rows in view are laid out: a list of thousands costs no more than a screenful.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(app.yt_hits.size()), row_height);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                ImGui::PushID(i);
                const ImVec2 row = ImGui::GetCursorPos();
                if (text_selectable(yt_hit_label(app.yt_hits[std::size_t(i)])))
                    chosen = app.yt_hits[std::size_t(i)];  // the last click wins
                // "예약" over the item's right end reserves the hit instead of playing it now.
                ImGui::SetItemAllowOverlap();
                const ImVec2 after = ImGui::GetCursorPos();
                const float reserve_w =
                    ImGui::CalcTextSize("예약").x + 2.0f * ImGui::GetStyle().FramePadding.x;
                ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - reserve_w, row.y));
                if (ImGui::SmallButton("예약")) reserved = app.yt_hits[std::size_t(i)];
                ImGui::SetCursorPos(after);
                ImGui::PopID();
                vertical_gap(2.0f);
            }
        }
    }
    ImGui::EndChild();

    if (chosen && app.ytdlp_path) app.start_download(*chosen);
    if (reserved) app.reserve_video(*reserved);
}
