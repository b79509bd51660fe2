// The whole window drawn headless with the program's own fonts: at the smallest window every control
// can still be reached by the pointer, the countdown between songs sits in the central area with its
// two buttons, and long titles end in "…" instead of running under the buttons beside them.

#include <gtest/gtest.h>

#include <chrono>

#include "app/font_atlas.h"
#include "app/lyrics_view.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "base/utf8.h"
#include "headless_ui.h"
#include "support/wav_writer.h"

namespace {

// The headless context with the window's real fonts installed (widths of Hangul as drawn).
class RealFonts {
  public:
    RealFonts() {
        fonts_.init();
        set_ui_fonts(&fonts_);
    }
    ~RealFonts() {
        set_ui_fonts(nullptr);
        fonts_.detach();
    }

  private:
    FontLibrary fonts_;
};

std::shared_ptr<const DecodedTrack> silent_track(double seconds) {
    auto track = std::make_shared<DecodedTrack>();
    track->sample_rate = 100;
    track->left.assign(std::size_t(seconds * 100), 0.0f);
    track->right = track->left;
    return track;
}

const std::string LONG_TITLE =
    "아주 긴 제목의 노래 - 공식 뮤직비디오 (Official Music Video) 가사 포함 4K 리마스터 2026";

// A full window at the smallest size: a song playing, a note of what was restored, a list of
// reservations with long titles, hits in both lists and a status line.
std::unique_ptr<App> busy_evening() {
    auto app = make_quiet_app({"마이크 A"}, {"출력 A"});
    app->ytdlp_path = "/nonexistent/yt-dlp";
    app->track = silent_track(200.0);
    app->title = LONG_TITLE;
    app->memory_note = "키 +3 · 템포 90% · 속도 110% · 싱크 +0.50초 · 고른 가사";
    app->yt_hits = {YtHit{"a", LONG_TITLE, "채널", 187.0}, YtHit{"b", "짧은 곡", "채널", 60.0}};
    for (int i = 0; i < 8; ++i) app->lyric_hits.push_back(LrcHit{"곡", "가수", 200.0, std::nullopt, ""});
    app->lyrics_status = "목록에서 맞는 가사를 골라 주세요";
    app->status = "오류";
    app->shared->playing.store(true);
    for (int i = 0; i < 3; ++i) app->queue.reserve_file("/music/" + std::to_string(i) + ".mp3", LONG_TITLE);
    return app;
}

// Probes the display with the pointer (one frame per point, every `step` points inside the given
// rectangle) for the item that `what` names; the point where it is under the pointer, if any.
std::optional<ImVec2> reach(HeadlessUi& ui, const std::function<void()>& draw, ImVec2 min, ImVec2 max,
                            const std::function<bool(ImGuiID)>& what, float step = 4.0f) {
    for (float y = min.y; y < max.y; y += step)
        for (float x = min.x; x < max.x; x += step) {
            ui.frame(ImVec2(x, y), false, draw, false);
            if (GImGui->HoveredId != 0 && what(GImGui->HoveredId)) return ImVec2(x, y);
        }
    return std::nullopt;
}

void press(HeadlessUi& ui, const std::function<void()>& draw, ImVec2 at) {
    ui.frame(at, true, draw, false);
    ui.frame(at, false, draw, false);
}

}  // namespace

TEST(WindowFit, every_control_is_reachable_at_the_smallest_window) {
    HeadlessUi ui;
    RealFonts fonts;
    ImGui::GetIO().DisplaySize = ImVec2(1000.0f, 640.0f);
    auto app = busy_evening();
    auto draw = [&] { draw_panels(*app); };
    ui.frame(ImVec2(-1, -1), false, draw, false);

    struct Case {
        const char* name;
        ImVec2 min, max;  // where to look: the panel it belongs to
        std::function<bool(ImGuiID)> what;
    };
    const float middle = LEFT_PANEL_WIDTH, right = 1000.0f - RIGHT_PANEL_WIDTH;
    const Case cases[] = {
        {"녹음 in the bottom bar",
         {middle, 520.0f},
         {right, 640.0f},
         HeadlessUi::item("##bottom_panel", "###record")},
        {"the seek bar", {middle, 520.0f}, {right, 640.0f}, HeadlessUi::item("##bottom_panel", "##seek")},
        {"기본값으로 of the note",
         {0.0f, 400.0f},
         {LEFT_PANEL_WIDTH, 640.0f},
         HeadlessUi::item("##left_panel", "기본값으로##song_memory")},
        {"다음 곡에도 유지",
         {0.0f, 400.0f},
         {LEFT_PANEL_WIDTH, 640.0f},
         HeadlessUi::item("##left_panel", "다음 곡에도 유지")},
        {"비우기", {0.0f, 300.0f}, {LEFT_PANEL_WIDTH, 640.0f}, HeadlessUi::item("##left_panel", "비우기")},
        {"a video hit",
         {0.0f, 0.0f},
         {LEFT_PANEL_WIDTH, 640.0f},
         HeadlessUi::in_child("##left_panel", "##yt_hits")},
        {"a lyrics hit",
         {0.0f, 0.0f},
         {LEFT_PANEL_WIDTH, 640.0f},
         HeadlessUi::in_child("##left_panel", "##lyric_hits")},
        {"the last device row",
         {right, 0.0f},
         {1000.0f, 640.0f},
         HeadlessUi::item("##right_panel", "##combo", "out")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(reach(ui, draw, c.min, c.max, c.what, 6.0f).has_value());
    }
    // Pressing the note's button brings the defaults back.
    app->shared->key.store(3.0f);
    const auto reset = reach(ui, draw, {0.0f, 400.0f}, {LEFT_PANEL_WIDTH, 640.0f},
                             HeadlessUi::item("##left_panel", "기본값으로##song_memory"), 6.0f);
    ASSERT_TRUE(reset.has_value());
    press(ui, draw, *reset);
    EXPECT_EQ(app->shared->key.load(), 0.0f);
    EXPECT_TRUE(app->memory_note.empty());
}

TEST(WindowFit, the_countdown_is_in_the_central_area_and_its_buttons_and_clearing_end_it) {
    HeadlessUi ui;
    RealFonts fonts;
    ImGui::GetIO().DisplaySize = ImVec2(1000.0f, 640.0f);
    auto draw = [&](App& app) { return [&app] { draw_panels(app); }; };
    const ImVec2 centre_min(LEFT_PANEL_WIDTH, 0.0f), centre_max(1000.0f - RIGHT_PANEL_WIDTH, 520.0f);

    struct Case {
        const char* name;
        std::function<void(App&, HeadlessUi&, const std::function<void()>&)> act;
        bool next_started;
    };
    const Case cases[] = {
        {"취소 ends it, the next song waits",
         [&](App&, HeadlessUi& u, const std::function<void()>& d) {
             auto at =
                 reach(u, d, centre_min, centre_max, HeadlessUi::item("##central_panel", "취소##countdown"));
             ASSERT_TRUE(at.has_value());
             press(u, d, *at);
         },
         false},
        {"바로 시작 starts the next song now",
         [&](App&, HeadlessUi& u, const std::function<void()>& d) {
             auto at = reach(u, d, centre_min, centre_max,
                             HeadlessUi::item("##central_panel", "바로 시작##countdown"));
             ASSERT_TRUE(at.has_value());
             press(u, d, *at);
         },
         true},
        {"비우기 empties the list and ends it",
         [&](App& app, HeadlessUi& u, const std::function<void()>& d) {
             auto at = reach(u, d, {0.0f, 300.0f}, {LEFT_PANEL_WIDTH, 640.0f},
                             HeadlessUi::item("##left_panel", "비우기"), 6.0f);
             ASSERT_TRUE(at.has_value());
             press(u, d, *at);
             EXPECT_TRUE(app.queue.entries().empty());
         },
         false},
    };
    test_support::TempDir dir;
    const std::filesystem::path next = dir / "next.wav";
    ASSERT_TRUE(test_support::write_wav(next, std::vector<float>(1600, 0.0f), 2, 8000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_quiet_app();
        app->track = silent_track(10.0);
        app->queue.reserve_file(next, "다음에 부를 노래");
        // The song ends: the countdown to the reserved song begins with this frame's clock.
        app->shared->ended.store(true);
        app->apply_end_of_song_rewind();
        app->update_queue_and_memory(std::chrono::steady_clock::now());
        ASSERT_EQ(app->countdown_left_s(), std::optional<int>(COUNTDOWN_FROM_S));
        const std::function<void()> d = draw(*app);
        c.act(*app, ui, d);
        EXPECT_FALSE(app->countdown_left_s().has_value());
        EXPECT_EQ(app->busy.has_value(), c.next_started) << "the next song's load";
        // The countdown never comes back on its own once it was ended.
        app->update_queue_and_memory(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_FALSE(app->countdown_left_s().has_value());
        // Let a started load answer, so no job outlives the test.
        for (int i = 0; i < 400 && app->busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            app->apply_job_events();
        }
    }
}

TEST(WindowFit, countdown_numbers_run_from_five_to_the_seconds_left) {
    EXPECT_EQ(countdown_numbers(5, 5), "5…");
    EXPECT_EQ(countdown_numbers(3, 5), "5… 4… 3…");
    EXPECT_EQ(countdown_numbers(0, 5), "5… 4… 3… 2… 1… 0…");
    EXPECT_EQ(countdown_numbers(7, 5), "7…") << "never an empty line";
}

TEST(WindowFit, long_titles_end_in_an_ellipsis_within_their_room) {
    // One unit per character, as if every glyph were equally wide ("…" too).
    const auto width_of = [](std::string_view text) {
        float n = 0.0f;
        for (std::size_t i = 0; i < text.size();) {
            next_code_point(text, i);
            n += 1.0f;
        }
        return n;
    };
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::string shown;
    };
    const Case cases[] = {
        {"fits: whole", "아리랑", 3.0f, "아리랑"},
        {"one too many: cut with the ellipsis", "아리랑 아리랑", 4.0f, "아리랑…"},
        {"whole characters only", "가나다라마", 2.5f, "가…"},
        {"no room: the ellipsis alone", "가나다", 0.5f, "…"},
        {"empty", "", 0.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_with_ellipsis(c.text, c.width, width_of), c.shown);
    }
}

TEST(WindowFit, a_cut_title_shows_whole_under_the_pointer) {
    HeadlessUi ui;
    RealFonts fonts;
    ImGui::GetIO().DisplaySize = ImVec2(1000.0f, 640.0f);
    auto app = busy_evening();
    auto draw = [&] { draw_panels(*app); };
    const auto hit = reach(ui, draw, {20.0f, 0.0f}, {21.0f, 640.0f},
                           HeadlessUi::in_child("##left_panel", "##yt_hits"), 1.0f);
    ASSERT_TRUE(hit.has_value());
    ui.frame(*hit, false, draw, false);
    ui.frame(*hit, false, draw, false);
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr) << "no hover text";
    EXPECT_TRUE(tooltip->Active || tooltip->WasActive);
}
