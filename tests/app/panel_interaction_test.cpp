// The left and right columns driven headless through ImGuiIO: each widget is found by moving the
// pointer down its column until ImGui reports it under the pointer, then clicked, and the effect is
// checked on the App and its EngineShared cells.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/panels.h"
#include "headless_ui.h"
#include "support/scoped_env.h"
#include "support/wav_writer.h"

namespace {

using test_support::ScopedEnv;

// The jobs these clicks start must reach neither a public host nor the user's data folder. The
// variables are set once for the whole suite and never changed back: a job a test started may still
// be starting a child (which reads the environment) when the test ends.
class PanelClicks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const test_support::TempDir data_home;
        ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
        for (const char* host : {"TUNEVOX_LYRICS_URL", "TUNEVOX_RELEASES_URL", "TUNEVOX_VIDEO_URL"})
            ::setenv(host, "http://127.0.0.1:9", 1);
    }
    test_support::TempDir dir;
    HeadlessUi ui;
    std::unique_ptr<App> app = make_quiet_app();
    const float x = HeadlessUi::origin().x + 4.0f;

    void click(const std::function<void()>& body, const std::function<bool(ImGuiID)>& what) {
        const std::optional<ImVec2> at = ui.find(x, body, what);
        ASSERT_TRUE(at.has_value());
        ui.click(*at, body);
    }
};

TEST_F(PanelClicks, track_picker_offers_the_install_until_yt_dlp_is_found) {
    auto body = [&] { draw_track_picker(*app); };
    EXPECT_FALSE(ui.find(x, body, HeadlessUi::item("test", "유튜브 검색")));
    click(body, HeadlessUi::item("test", "yt-dlp 설치하기"));
    EXPECT_EQ(app->busy, std::optional<std::string>("yt-dlp 설치 중…"));

    app->busy.reset();
    app->ytdlp_path = dir / "no-yt-dlp";
    EXPECT_FALSE(ui.find(x, body, HeadlessUi::item("test", "yt-dlp 설치하기")));
    EXPECT_TRUE(ui.find(x, body, HeadlessUi::item("test", "##yt_search")));
}

TEST_F(PanelClicks, the_file_buttons_ask_the_window_for_a_dialog_between_frames) {
    // A dialog opened inside the frame would stop every frame (lyrics, clock) until it closes.
    // No display here, so serving the request below never shows a dialog that waits for a user.
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* button;
        App::FileRequest request;
    };
    const Case cases[] = {
        {"audio", [&] { draw_track_picker(*app); }, "내 파일 열기 (끌어다 놓아도 돼요)",
         App::FileRequest::audio_files},
        {"lyrics", [&] { draw_lyrics_controls(*app); }, ".lrc 열기", App::FileRequest::lyrics_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ImVec2> at = ui.find(x + 60.0f, c.body, HeadlessUi::item("test", c.button));
        ASSERT_TRUE(at.has_value());
        ui.click(*at, c.body);
        EXPECT_EQ(app->file_request, std::optional<App::FileRequest>(c.request));
        // Without a display no dialog can open: the request is served (nothing picked) and goes.
        int frames = 0;
        app->run_file_request([&] { ++frames; });
        EXPECT_FALSE(app->file_request.has_value());
        EXPECT_FALSE(app->busy.has_value()) << "nothing was picked, nothing loads";
    }
}

TEST_F(PanelClicks, track_picker_searches_only_a_text_that_is_not_blank) {
    app->ytdlp_path = dir / "no-yt-dlp";
    auto body = [&] { draw_track_picker(*app); };
    // The button sits at the right end of its row.
    const float right = HeadlessUi::origin().x + HeadlessUi::WIDTH - 30.0f;
    auto search_button = [&] {
        const std::optional<ImVec2> at = ui.find(right, body, HeadlessUi::item("test", "유튜브 검색"));
        EXPECT_TRUE(at.has_value());
        return at.value_or(ImVec2(-1, -1));
    };

    app->search_text = " \u3000 ";
    ui.click(search_button(), body);
    EXPECT_FALSE(app->busy.has_value());

    app->search_text = "아리랑";
    ui.click(search_button(), body);
    EXPECT_EQ(app->busy, std::optional<std::string>("유튜브 검색 중…"));
}

TEST_F(PanelClicks, track_picker_inst_checkbox_and_a_hit_start_the_download) {
    app->ytdlp_path = dir / "no-yt-dlp";
    app->yt_hits = {YtHit{"id1", "첫 곡", "채널", 187.0}, YtHit{"id2", "둘째 곡", "채널", std::nullopt}};
    const auto loads_before = app->load_serial;
    auto body = [&] { draw_track_picker(*app); };

    ASSERT_TRUE(app->append_inst);
    click(body, HeadlessUi::item("test", "검색어에 inst 붙이기"));
    EXPECT_FALSE(app->append_inst);

    click(body, HeadlessUi::in_child("test", "##yt_hits"));
    EXPECT_EQ(app->busy, std::optional<std::string>("유튜브에서 받는 중…"));
    EXPECT_EQ(app->load_serial, loads_before + 1) << "the download is a new track load";

    // The download job fails (there is no yt-dlp); wait for its answer so that no job thread is
    // still running when the test program ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app->busy && std::chrono::steady_clock::now() < give_up) {
        app->apply_job_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(app->busy.has_value());
}

TEST_F(PanelClicks, lyrics_controls_search_shift_the_offset_and_pick_a_hit) {
    auto body = [&] { draw_lyrics_controls(*app); };

    app->lyrics_query = "  ";
    click(body, HeadlessUi::item("test", "가사 검색"));
    EXPECT_FALSE(app->lyrics_searching) << "a blank query starts nothing";
    app->lyrics_query = "아이유 밤편지";
    click(body, HeadlessUi::item("test", "가사 검색"));
    EXPECT_TRUE(app->lyrics_searching);

    // The two buttons follow the offset field on its row; find them along that row.
    const std::optional<ImVec2> field = ui.find(x + 90.0f, body, HeadlessUi::item("test", "##lyrics_offset"));
    ASSERT_TRUE(field.has_value());
    auto row_item = [&](const char* label) {
        for (float bx = field->x; bx < HeadlessUi::WIDTH; bx += 2.0f) {
            ui.frame(ImVec2(bx, field->y), false, body);
            if (HeadlessUi::item("test", label)(GImGui->HoveredId)) return ImVec2(bx + 4.0f, field->y);
        }
        ADD_FAILURE() << label;
        return ImVec2(-1, -1);
    };
    const ImVec2 plus = row_item("+0.5");
    const ImVec2 minus = row_item("-0.5");
    ui.click(plus, body);
    ui.click(plus, body);
    ui.click(minus, body);
    EXPECT_FLOAT_EQ(app->lyrics_offset, 0.5f);
    // At the limit the field pulls the offset back into its range on the next frame.
    app->lyrics_offset = 59.8f;
    ui.click(plus, body);
    ui.frame(ImVec2(-1, -1), false, body);
    EXPECT_FLOAT_EQ(app->lyrics_offset, 60.0f);

    app->lyrics.reset();
    app->lyric_hits = {LrcHit{"곡", "가수", 200.0, std::nullopt, "[00:01.00]첫 줄\n[00:02.00]둘째 줄"}};
    click(body, HeadlessUi::in_child("test", "##lyric_hits"));
    ASSERT_TRUE(app->lyrics.has_value());
    EXPECT_TRUE(app->lyrics->synced);
    EXPECT_EQ(app->lyrics->lines.size(), 2u);
}

TEST_F(PanelClicks, mixer_column_switches_the_microphone_the_low_cut_and_the_echo_canceller) {
    // The whole right column in a window of its own, as tall as the display.
    auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(RIGHT_PANEL_WIDTH, 780.0f));
        ImGui::Begin("mixer", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        draw_mixer_panel(*app);
        ImGui::End();
    };
    EngineShared& shared = *app->shared;
    const bool mic_before = shared.mic_on.load();
    const char* mic_text = mic_before ? "마이크 켜짐" : "마이크 꺼짐 (눌러서 켜기)";
    const std::optional<ImVec2> mic =
        ui.find(x, body, HeadlessUi::item("mixer", mic_text, "mic_switch"), false);
    ASSERT_TRUE(mic.has_value());
    ui.frame(*mic, false, body, false);
    ui.frame(*mic, true, body, false);
    ui.frame(*mic, false, body, false);
    EXPECT_EQ(shared.mic_on.load(), !mic_before);

    const bool low_cut_before = shared.low_cut.load();
    const std::optional<ImVec2> low_cut =
        ui.find(x, body, HeadlessUi::item("mixer", "저음 잡음 컷 (100Hz 이하)"), false);
    ASSERT_TRUE(low_cut.has_value());
    ui.frame(*low_cut, false, body, false);
    ui.frame(*low_cut, true, body, false);
    ui.frame(*low_cut, false, body, false);
    EXPECT_EQ(shared.low_cut.load(), !low_cut_before);

    // The echo canceller sits on the low cut's line, to its right; it starts on and one click
    // turns it off.
    EXPECT_FALSE(shared.echo_cancel.load());
    std::optional<ImVec2> echo_cancel;
    const auto on_echo_cancel = HeadlessUi::item("mixer", "반주 울림 제거");
    for (float probe = low_cut->x; probe < RIGHT_PANEL_WIDTH && !echo_cancel; probe += 4.0f) {
        ui.frame(ImVec2(probe, low_cut->y), false, body, false);
        if (GImGui->HoveredId != 0 && on_echo_cancel(GImGui->HoveredId))
            echo_cancel = ImVec2(probe, low_cut->y);
    }
    ASSERT_TRUE(echo_cancel.has_value());
    ui.frame(*echo_cancel, false, body, false);
    ui.frame(*echo_cancel, true, body, false);
    ui.frame(*echo_cancel, false, body, false);
    EXPECT_TRUE(shared.echo_cancel.load());

    // The key row's slider: a click at its left end writes the lowest key.
    const std::optional<ImVec2> key = ui.find(x + 62.0f + ImGui::GetStyle().ItemSpacing.x + 2.0f, body,
                                              HeadlessUi::item("mixer", "##slider", "키"), false);
    ASSERT_TRUE(key.has_value());
    ui.frame(*key, false, body, false);
    ui.frame(*key, true, body, false);
    ui.frame(*key, false, body, false);
    EXPECT_FLOAT_EQ(shared.key.load(), -12.0f);

    // The vocal reduction's slider, right below: its left end turns it off.
    shared.vocal_reduction.store(0.5f);
    const std::optional<ImVec2> vocal =
        ui.find(x + 62.0f + ImGui::GetStyle().ItemSpacing.x + 2.0f, body,
                HeadlessUi::item("mixer", "##slider", "목소리 줄이기"), false);
    ASSERT_TRUE(vocal.has_value());
    ui.frame(*vocal, false, body, false);
    ui.frame(*vocal, true, body, false);
    ui.frame(*vocal, false, body, false);
    EXPECT_FLOAT_EQ(shared.vocal_reduction.load(), 0.0f);
}

}  // namespace

TEST_F(PanelClicks, song_folder_removes_the_chosen_folder_and_reserves_a_hit) {
    namespace fs = std::filesystem;
    app->song_folder.folders = {dir / "a", dir / "b"};
    const fs::path first = dir / "첫 곡.wav", second = dir / "둘째 곡.wav";
    app->song_folder.hits = {SongHit{1, 7, "첫 곡", "가수", first}, SongHit{2, 8, "둘째 곡", "", second}};
    // A song playing, so that a reservation waits in the list.
    auto playing = std::make_shared<DecodedTrack>();
    playing->left.assign(1000, 0.0f);
    playing->right = playing->left;
    playing->sample_rate = 1000;
    app->track = playing;
    auto body = [&] { draw_song_folder_section(*app); };
    const float style_pad = ImGui::GetStyle().WindowPadding.x;
    const float right = HeadlessUi::WIDTH - style_pad - 4.0f;  // over the rows' last button

    // The first "빼기" is the first folder's.
    const std::optional<ImVec2> remove = ui.find(right, body, [](ImGuiID hovered) {
        ImGuiWindow* w = ImGui::FindWindowByName("test");
        const int row = 0;
        return w && hovered == ImHashStr("빼기", 0, ImHashData(&row, sizeof row, w->ID));
    });
    ASSERT_TRUE(remove);
    ui.click(*remove, body);
    EXPECT_EQ(app->song_folder.folders, std::vector<fs::path>{dir / "b"});

    // The first hit's last button is "예약".
    const std::optional<ImVec2> reserve = ui.find(right, body, HeadlessUi::in_child("test", "##song_hits"));
    ASSERT_TRUE(reserve);
    ui.click(*reserve, body);
    ASSERT_EQ(app->queue.entries().size(), 1u);
    EXPECT_EQ(app->queue.entries()[0].path, first);
}
