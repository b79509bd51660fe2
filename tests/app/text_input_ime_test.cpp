// Hangul typed through an input method, headless: the syllable being composed is drawn at the
// box's caret without entering the text, the caret the input method's window is placed at follows
// the committed text, and the commit enters the text once.

#include <gtest/gtest.h>

#include "app/panels.h"
#include "app/text_input_ime.h"
#include "headless_ui.h"
#include "support/scoped_env.h"
#include "support/wav_writer.h"

namespace {

int vertices() {
    const ImDrawData* data = ImGui::GetDrawData();
    return data ? data->TotalVtxCount : 0;
}

}  // namespace

TEST(TextInputIme, composition_is_drawn_at_the_caret_and_the_commit_enters_once) {
    test_support::TempDir dir;
    test_support::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    HeadlessUi ui;
    auto app = make_quiet_app();
    app->ytdlp_path = dir / "no-yt-dlp";
    // As the window does: each frame starts without a caret until the active box draws one.
    auto body = [&] {
        ime_new_frame();
        draw_track_picker(*app);
    };
    const float x = HeadlessUi::origin().x + 4.0f;
    const std::optional<ImVec2> box = ui.find(x, body, HeadlessUi::item("test", "##yt_search"));
    ASSERT_TRUE(box.has_value());
    ime_set_composition({});
    ui.frame(*box, false, body);
    EXPECT_FALSE(ime_caret().has_value()) << "no box has the keyboard yet";
    ui.click(*box, body);
    ASSERT_TRUE(ime_caret().has_value()) << "the active box tells where its caret is";
    const ImeCaret empty = *ime_caret();

    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8("아리");
    ui.frame(*box, false, body);
    ASSERT_EQ(app->search_text, "아리");
    ui.frame(*box, false, body);
    const int plain_vertices = vertices();
    const ImeCaret after_two = *ime_caret();
    EXPECT_FLOAT_EQ(after_two.pos.x - empty.pos.x, ImGui::CalcTextSize("아리").x)
        << "the caret follows the text";
    EXPECT_EQ(after_two.pos.y, empty.pos.y);

    // "랑" being composed: drawn (more to draw than the text alone), not entered.
    ime_set_composition("랑");
    for (int i = 0; i < 3; ++i) ui.frame(*box, false, body);
    EXPECT_EQ(app->search_text, "아리");
    EXPECT_GT(vertices(), plain_vertices);
    EXPECT_TRUE(*ime_caret() == after_two) << "composing does not move the caret";

    // The commit: the composition goes and the syllable arrives as text input, once.
    ime_set_composition({});
    io.AddInputCharactersUTF8("랑");
    for (int i = 0; i < 3; ++i) ui.frame(*box, false, body);
    EXPECT_EQ(app->search_text, "아리랑");

    // Leaving the box: no caret any more, and a composition left over is not drawn anywhere.
    ime_set_composition("ㅇ");
    ui.click(ImVec2(x, 390.0f), body);
    EXPECT_FALSE(ime_caret().has_value());
    ime_set_composition({});
}
