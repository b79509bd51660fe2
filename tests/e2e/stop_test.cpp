// How the real program ends when it cannot or must not go on: without any display it says so in one
// line and exits 1 at once (it used to run on unseen, spinning); SIGINT and SIGTERM end the window
// and a render in order, and a render leaves no file behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "support/child.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::eventually;
using test_support::read_text_file;

namespace {

void write_song(const std::filesystem::path& path, double seconds) {
    std::vector<float> song;
    for (int i = 0; i < int(44100 * seconds); ++i) {
        const float s = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(path, song, 2, 44100));
}

std::vector<std::pair<std::string, std::string>> quiet_env(const test_support::TempDir& dir) {
    return {
        {"SDL_AUDIODRIVER", "dummy"},
        {"HOME", dir.path().string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
        {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"},
    };
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool any_file_ending_in(const std::filesystem::path& dir, const std::string& suffix) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().string().ends_with(suffix)) return true;
    return false;
}

}  // namespace

TEST(Stop, without_a_display_says_so_in_one_line_and_exits_1) {
    test_support::TempDir dir;
    auto env = quiet_env(dir);
    env.insert(env.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", ""}});
    Child program({TUNEVOX_BINARY}, env, dir / "out.txt", dir / "err.txt");
    // It used to fall back to an unseen window and run forever; the bound only catches that.
    ASSERT_EQ(program.wait_for(10s), std::optional<int>(1)) << read_text_file(dir / "err.txt");
    const std::vector<std::string> err = lines_of(read_text_file(dir / "err.txt"));
    ASSERT_EQ(err.size(), 1u) << read_text_file(dir / "err.txt");
    EXPECT_EQ(err[0], "tunevox: 창을 열 수 없어요: 화면을 찾지 못했어요 (DISPLAY 또는 WAYLAND_DISPLAY)");
}

TEST(Stop, sigint_closes_the_window_like_the_close_button) {
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    write_song(dir / "곡.wav", 2.0);
    auto env = quiet_env(dir);
    env.insert(env.end(), {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", dir.path().string()}});
    Child program({TUNEVOX_BINARY, (dir / "곡.wav").string()}, env, dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(eventually(
        [&] { return read_text_file(dir / "frames.log").find("title\t") != std::string::npos; }, 30s))
        << read_text_file(dir / "err.txt");
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for(10s), std::optional<int>(0)) << read_text_file(dir / "err.txt");
}

TEST(Stop, a_stopped_render_leaves_no_file) {
    test_support::TempDir dir;
    write_song(dir / "in.wav", 60.0);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // A quarter of the tempo: four minutes to render, so the signal lands while it runs.
        Child render({TUNEVOX_BINARY, "--render", (dir / "in.wav").string(), (dir / "out.wav").string(),
                      "--tempo", "0.25"},
                     quiet_env(dir), dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(eventually([&] { return any_file_ending_in(dir.path(), ".part"); }, 30s))
            << read_text_file(dir / "err.txt");
        render.signal(sig);
        EXPECT_EQ(render.wait_for(10s), std::optional<int>(128 + sig)) << read_text_file(dir / "err.txt");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
        EXPECT_FALSE(any_file_ending_in(dir.path(), ".part"));
        EXPECT_EQ(lines_of(read_text_file(dir / "err.txt")).back(),
                  "렌더링을 멈췄어요: 중단 신호를 받았어요");
    }
}
