// Two starts on one home: the second hands its song to the window already open and ends, so the
// two never write the same memory files over each other.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <numbers>

#include "support/child.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::read_text_file;

namespace {

// Writes 5 s of a 440 Hz sine at amplitude 0.3 as 44.1 kHz stereo; each sample is pushed twice,
// once per interleaved channel, so 220500 frames make 441000 floats.
void write_song(const std::filesystem::path& path) {
    std::vector<float> song;
    for (int i = 0; i < 44100 * 5; ++i) {
        const float s = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(path, song, 2, 44100));
}

}  // namespace

TEST(SingleWindow, a_second_start_on_the_same_home_plays_its_song_in_the_first_window) {
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    write_song(dir / "first.wav");
    write_song(dir / "second.wav");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"SDL_AUDIODRIVER", "dummy"},
        {"DISPLAY", x.display()},
        {"HOME", dir.path().string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
        {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"},
    };
    // Both starts get this same HOME and runtime directory; it is made owner-only before either
    // program runs.
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    Child first({TUNEVOX_BINARY, (dir / "first.wav").string()}, env, dir / "out1.txt", dir / "err1.txt");
    // Reads the latest "title" line of the first window's frame log; the song's file name without
    // its extension shows there once it loads.
    const auto title = [&] { return test_support::last_logged(dir / "frames.log", "title"); };
    ASSERT_TRUE(test_support::eventually([&] { return title() == std::optional<std::string>("first"); }, 30s))
        << read_text_file(dir / "err1.txt");

    // The second start, from another folder with a relative path: it ends at once, with 0.
    auto second_env = env;
    // The second start logs to a file of its own, so title() sees only what the first window
    // reports.
    for (auto& [name, value] : second_env)
        if (name == "TUNEVOX_FRAME_LOG") value = (dir / "frames2.log").string();
    // The shell enters the folder ($0) and execs the binary ($1) with a relative path; exec keeps
    // the shell's process, so wait_for gets the program's own exit code.
    Child second(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" second.wav", dir.path().string(), TUNEVOX_BINARY},
        second_env, dir / "out2.txt", dir / "err2.txt");
    EXPECT_EQ(second.wait_for(15s), std::optional<int>(0)) << read_text_file(dir / "err2.txt");
    EXPECT_NE(read_text_file(dir / "err2.txt").find("tunevox: 이미 열린 창에서 열어요\n"), std::string::npos);
    // The first window's title turning to "second" shows the handed-over song was opened there.
    EXPECT_TRUE(
        test_support::eventually([&] { return title() == std::optional<std::string>("second"); }, 20s))
        << test_support::logged_events(dir / "frames.log") << read_text_file(dir / "err1.txt");
    // The first window must still end in order, with exit code 0.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_for(10s), std::optional<int>(0));
}
