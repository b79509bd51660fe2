// Panels driven headless through ImGuiIO: pointer clicks and drags on the real widgets, checked on
// the App and its EngineShared cells.

#include <gtest/gtest.h>

#include <cmath>

#include "app/lyrics_view.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "headless_ui.h"

namespace {

// Builds an all-zero stereo track. Each channel holds seconds × 100 samples, so 200 seconds is
// 20000 samples per channel.
std::shared_ptr<const DecodedTrack> silent_track(double seconds) {
    auto track = std::make_shared<DecodedTrack>();
    track->sample_rate = 100;  // a low rate keeps a long track small
    track->left.assign(std::size_t(seconds * 100), 0.0f);
    track->right = track->left;
    return track;
}

float spacing_x() {
    return ImGui::GetStyle().ItemSpacing.x;
}

}  // namespace

// The spec's fourth field, 0.8, is the reset value. The cell starts at 1.2, so only a click on the
// reset button can bring it to 0.8.
TEST(SliderRow, reset_button_writes_the_reset_value) {
    HeadlessUi ui;
    EngineShared shared;
    shared.bgm_volume.store(1.2f);
    const SliderSpec spec{0.0f, 1.5f, 0.01f, 0.8f, ValueKind::percent};
    auto body = [&] { slider_row("브금", shared.bgm_volume, spec); };
    // A frame with the pointer off the window lays the row out before it is clicked.
    ui.frame(ImVec2(-1, -1), false, body);
    // Label box, slider and value box come first, each followed by the item spacing.
    const ImVec2 o = HeadlessUi::origin();
    // The extra 6 points put the pointer inside the reset button rather than on its left edge.
    const ImVec2 reset(o.x + 62.0f + 138.0f + 50.0f + 3.0f * spacing_x() + 6.0f, o.y + 10.0f);
    ui.click(reset, body);
    EXPECT_FLOAT_EQ(shared.bgm_volume.load(), 0.8f);
}

TEST(SliderRow, a_click_on_the_slider_writes_a_whole_step) {
    HeadlessUi ui;
    EngineShared shared;
    const SliderSpec spec{40.0f, 500.0f, 5.0f, 180.0f, ValueKind::milliseconds};
    auto body = [&] { slider_row("에코 간격", shared.echo_interval_ms, spec); };
    const ImVec2 o = HeadlessUi::origin();
    const float slider_left = o.x + 62.0f + spacing_x();
    // A click at 61/138 of the slider: about 40 + 460 × 61/138 = 243 ms, less the grab's width.
    ui.click(ImVec2(slider_left + 61.0f, o.y + 10.0f), body);
    const float v = shared.echo_interval_ms.load();
    // The reset value 180 is ruled out, so a click that wrote nothing cannot pass.
    EXPECT_NE(v, 180.0f);
    EXPECT_NEAR(v, 243.0f, 20.0f);  // the grab takes a few points of the slider's travel
    // A zero remainder after subtracting the minimum means the value is 40 plus a whole number of
    // 5 ms steps.
    EXPECT_FLOAT_EQ(std::fmod(v - 40.0f, 5.0f), 0.0f);
}

// Press at x 260, drag to 330 and then 400, release. seek_drag_value grows during the drag while
// position_s stays put. Only the release writes position_s, and it also clears ended.
TEST(PlaybackRow, a_seek_drag_moves_the_position_once_at_release) {
    HeadlessUi ui;
    auto app = make_quiet_app();
    app->track = silent_track(200.0);
    app->shared->position_s.store(10.0f);
    auto body = [&] { draw_playback_row(*app); };
    // The row is 32 points high; the seek bar takes most of the 580-point row after the position text.
    const float y = HeadlessUi::origin().y + 16.0f;

    // The first frame only hovers. The second presses, and the move to 330 with the button held
    // starts the drag.
    ui.frame(ImVec2(260, y), false, body);
    ui.frame(ImVec2(260, y), true, body);
    ui.frame(ImVec2(330, y), true, body);
    EXPECT_TRUE(app->seek_dragging);
    const float first = app->seek_drag_value;
    ui.frame(ImVec2(400, y), true, body);
    EXPECT_GT(app->seek_drag_value, first);
    EXPECT_FLOAT_EQ(app->shared->position_s.load(), 10.0f) << "nothing is sent while dragging";

    // ended is set before the release so the check below shows that a seek clears it.
    app->shared->ended.store(true);
    const float released = app->seek_drag_value;
    ui.frame(ImVec2(400, y), false, body);
    EXPECT_FALSE(app->seek_dragging);
    EXPECT_FLOAT_EQ(app->shared->position_s.load(), released);
    EXPECT_FALSE(app->shared->ended.load());

    // The engine moves on; the bar does not write again by itself.
    app->shared->position_s.store(5.0f);
    // A frame with the button up must not write the old drag value over the 5.0 the engine
    // reports.
    ui.frame(ImVec2(400, y), false, body);
    EXPECT_FLOAT_EQ(app->shared->position_s.load(), 5.0f);
}

TEST(PlaybackRow, play_button_needs_a_track) {
    HeadlessUi ui;
    auto app = make_quiet_app();
    auto body = [&] { draw_playback_row(*app); };
    // 39 points in from the row's left and halfway down its 32-point height is the play button.
    // The same click does nothing without a track and starts playback once a track is set.
    const ImVec2 play(HeadlessUi::origin().x + 39.0f, HeadlessUi::origin().y + 16.0f);
    ui.click(play, body);
    EXPECT_FALSE(app->shared->playing.load());
    app->track = silent_track(10.0);
    ui.click(play, body);
    EXPECT_TRUE(app->shared->playing.load());
}

TEST(DeviceRow, reports_a_change_only_when_the_choice_differs) {
    HeadlessUi ui;
    const std::vector<std::string> names{"A", "B"};
    std::optional<std::string> choice;
    int changes = 0;
    // device_row returns true only on a frame where the choice changed, so changes counts the
    // reported changes.
    auto body = [&] { changes += device_row("mic", "마이크", names, choice) ? 1 : 0; };
    const ImVec2 o = HeadlessUi::origin();
    // 46 points of label plus the spacing reach the combo's left edge; 40 more points land inside
    // it.
    const ImVec2 combo(o.x + 46.0f + spacing_x() + 40.0f, o.y + 10.0f);
    // The open list starts below the combo, inside the popup's padding; one entry per text line.
    auto entry = [&](int index) {
        const ImGuiStyle& style = ImGui::GetStyle();
        // The list's top sits one frame height below the row plus the popup padding. Entry 2 lies
        // two line steps lower, with 6 points added to land inside the entry rather than on its
        // edge.
        float top = o.y + ImGui::GetFrameHeight() + style.WindowPadding.y;
        return ImVec2(combo.x, top + index * (ImGui::GetFontSize() + style.ItemSpacing.y) + 6.0f);
    };
    // Each pick starts the count at zero. It opens the combo, clicks an entry, then draws one more
    // frame so a change reported after the popup closes is still counted.
    auto pick = [&](int index) {
        changes = 0;
        ui.click(combo, body);
        ui.click(entry(index), body);
        ui.frame(ImVec2(-1, -1), false, body);
    };

    pick(0);  // "시스템 기본" while nothing is chosen
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(choice.has_value());
    // Entry 2 is "B", because entry 0 is the default and the names follow it in order.
    pick(2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(choice, std::optional<std::string>("B"));
    // Picking the entry that is already chosen reports no change.
    pick(2);
    EXPECT_EQ(changes, 0);
    // Going back to the default clears choice, and that counts as a change.
    pick(0);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(choice.has_value());
}

// The cases share one App and run in order. Each set_up adds to the state left by the cases before
// it, so "synced, last line" still has the track and lyrics set earlier.
TEST(Panels, full_frames_show_each_lyrics_case) {
    HeadlessUi ui;
    auto app = make_quiet_app({"mic A"}, {"out A", "out A"});
    app->ytdlp_path = "/nonexistent/yt-dlp";
    // The first title contains "##", which ImGui labels read as an ID separator; the hit list must
    // still draw it.
    app->yt_hits = {YtHit{"id", "제목 ## 1", "채널", 187.9}, YtHit{"id2", "t", "c", std::nullopt}};
    app->lyric_hits = {LrcHit{"곡", std::nullopt, 187.9, std::nullopt, ""}};
    app->busy = "곡 불러오는 중…";
    app->status = "오류";
    app->lyrics_status = "목록에서 맞는 가사를 골라 주세요";
    app->lyrics_searching = true;
    auto draw = [&] { draw_panels(*app); };
    auto synced = [](std::vector<LyricLine> lines) { return Lyrics{std::move(lines), true}; };

    struct Case {
        const char* name;
        std::function<void()> set_up;
        LyricsViewCase expected;
    };
    const Case cases[] = {
        {"nothing", [] {}, LyricsViewCase::nothing},
        {"track without lyrics", [&] { app->track = silent_track(30.0); }, LyricsViewCase::no_lyrics},
        {"lyrics of no lines", [&] { app->lyrics = synced({}); }, LyricsViewCase::no_lyrics},
        {"synced, intro",
         [&] {
             // The first line starts at 12 s, so at position 0 the view is before any line.
             app->lyrics = synced({{12.0, "첫 줄"}, {15.0, ""}});
         },
         LyricsViewCase::synced},
        {"synced, last line",
         [&] {
             // 16 s plus the 0.5 s offset is past both line times, so the current line is the
             // last, empty one.
             app->shared->position_s.store(16.0f);
             app->lyrics_offset = 0.5f;
         },
         LyricsViewCase::synced},
        {"synced, no track",
         [&] {
             // With the track gone, synced lyrics still choose the synced view, at a position
             // between the second and third lines.
             app->track.reset();
             app->lyrics = synced({{0.0, "a"}, {1.0, "b"}, {2.0, "c"}, {3.0, "d"}});
             app->shared->position_s.store(1.5f);
         },
         LyricsViewCase::synced},
        {"plain",
         [&] {
             // Plain lyrics keep all times at zero and include an empty line.
             app->lyrics = Lyrics{{{0.0, "하나"}, {0.0, ""}, {0.0, "셋"}}, false};
         },
         LyricsViewCase::plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up();
        EXPECT_EQ(lyrics_view_case(*app), c.expected);
        // Each case draws two whole frames. Only lyrics_view_case is compared; the frames must
        // simply draw without failing.
        ui.frame(ImVec2(-1, -1), false, draw, false);
        ui.frame(ImVec2(-1, -1), false, draw, false);
    }
}
