// The real program in a real window under Xvfb: it starts with a song named on the command line,
// shows the song's title, and exits cleanly when asked to close.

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

std::vector<std::pair<std::string, std::string>> quiet_program_env(const test_support::TempDir& dir,
                                                                   const std::string& display) {
    return {
        {"DISPLAY", display},
        {"SDL_AUDIODRIVER", "dummy"},  // this test looks at the window, not the sound
        {"HOME", dir.path().string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
        // No public host is ever contacted from a test.
        {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"},
    };
}

bool log_has_line(const std::filesystem::path& log, const std::string& line) {
    std::istringstream in(read_text_file(log));
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(Window, shows_the_title_of_the_song_given_on_the_command_line_and_closes_cleanly) {
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    std::vector<float> song;
    for (int i = 0; i < 44100 * 2; ++i) {
        float s = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(dir / "테스트 곡.wav", song, 2, 44100));

    Child program({TUNEVOX_BINARY, (dir / "테스트 곡.wav").string()}, quiet_program_env(dir, x.display()),
                  dir / "out.txt", dir / "err.txt");
    const auto log = dir / "frames.log";
    ASSERT_TRUE(eventually([&] { return log_has_line(log, "title 테스트 곡"); }, 30s))
        << read_text_file(log) << read_text_file(dir / "err.txt");
    EXPECT_TRUE(program.running());

    // A picture of the window for people reading the test output folder; the window must show
    // more than one colour.
    Child shot({"import", "-display", x.display(), "-window", "root", (dir / "window.png").string()});
    ASSERT_EQ(shot.wait_for(20s), std::optional<int>(0));
    Child colours({"identify", "-format", "%k", (dir / "window.png").string()}, {}, dir / "colours.txt");
    ASSERT_EQ(colours.wait_for(20s), std::optional<int>(0));
    EXPECT_GT(std::stoi(read_text_file(dir / "colours.txt")), 10);

    // SDL turns SIGTERM into a quit request, the same path as closing the window.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(10s), std::optional<int>(0)) << read_text_file(dir / "err.txt");
}
