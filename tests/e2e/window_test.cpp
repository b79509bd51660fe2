// The real program in a real window under Xvfb: it starts with a song named on the command line,
// shows the song's title, finds its synced lyrics on a lyrics service of the test's own, draws the
// current line large in Hangul, and exits cleanly when asked to close.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/local_http_server.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;
using test_support::Child;
using test_support::eventually;
using test_support::read_text_file;

namespace {

std::vector<std::pair<std::string, std::string>> program_env(const test_support::TempDir& dir,
                                                             const std::string& display,
                                                             const std::string& lyrics_url) {
    return {
        {"DISPLAY", display},
        {"SDL_AUDIODRIVER", "dummy"},  // these tests look at the window, not the sound
        {"HOME", dir.path().string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
        // No public host is ever contacted from a test.
        {"TUNEVOX_LYRICS_URL", lyrics_url},
        {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
        {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"},
    };
}

// The time (ms since start) of the log line "<what>\t<ms>\t<text>", or a negative number.
double logged_at(const std::filesystem::path& log, const std::string& what, const std::string& text) {
    std::istringstream in(read_text_file(log));
    for (std::string line; std::getline(in, line);) {
        std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        if (line.substr(0, a) == what && line.substr(b + 1) == text)
            return std::stod(line.substr(a + 1, b - a - 1));
    }
    return -1.0;
}

void write_song(const std::filesystem::path& path, double seconds) {
    std::vector<float> song;
    for (int i = 0; i < int(44100 * seconds); ++i) {
        float s = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(path, song, 2, 44100));
}

// Runs a program to completion (bounded) and returns its standard output.
std::string output_of(std::vector<std::string> argv, const test_support::TempDir& dir) {
    Child child(std::move(argv), {}, dir / "cmd.out", dir / "cmd.err");
    if (child.wait_for(30s) != std::optional<int>(0)) return {};
    return read_text_file(dir / "cmd.out");
}

}  // namespace

TEST(Window, shows_the_title_of_the_song_given_on_the_command_line_and_closes_cleanly) {
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    write_song(dir / "테스트 곡.wav", 2.0);

    Child program({TUNEVOX_BINARY, (dir / "테스트 곡.wav").string()},
                  program_env(dir, x.display(), "http://127.0.0.1:9"), dir / "out.txt", dir / "err.txt");
    const auto log = dir / "frames.log";
    ASSERT_TRUE(eventually([&] { return logged_at(log, "title", "테스트 곡") >= 0.0; }, 30s))
        << read_text_file(log) << read_text_file(dir / "err.txt");
    EXPECT_TRUE(program.running());

    // The window must show more than a few colours (the panels, their texts).
    ASSERT_EQ(
        output_of({"import", "-display", x.display(), "-window", "root", (dir / "window.png").string()}, dir)
            .size(),
        0u);
    std::string colours = output_of({"identify", "-format", "%k", (dir / "window.png").string()}, dir);
    ASSERT_FALSE(colours.empty());
    EXPECT_GT(std::stoi(colours), 10);

    // SIGTERM is a quit request, the same path as closing the window.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(10s), std::optional<int>(0)) << read_text_file(dir / "err.txt");
}

TEST(Window, finds_synced_lyrics_and_draws_the_current_line_large) {
    // A lyrics service of our own: one hit whose length matches the song, in Hangul.
    const std::string answer =
        R"([{"trackName":"아리랑","artistName":"민요","duration":12.0,"plainLyrics":null,)"
        R"("syncedLyrics":"[00:00.20]아리랑 아리랑 아라리요\n[00:30.00]다음 줄"}])";
    test_support::LocalHttpServer lyrics({test_support::HttpRoute::ok("/api/search", answer)});
    ASSERT_TRUE(lyrics.started()) << lyrics.error();
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    write_song(dir / "아리랑 (MR).wav", 12.0);

    Child program({TUNEVOX_BINARY, (dir / "아리랑 (MR).wav").string()},
                  program_env(dir, x.display(), lyrics.base_url()), dir / "out.txt", dir / "err.txt");
    const auto log = dir / "frames.log";
    ASSERT_TRUE(eventually([&] { return logged_at(log, "lyrics", "2 synced") >= 0.0; }, 40s))
        << read_text_file(log) << read_text_file(dir / "err.txt");
    const double loaded = logged_at(log, "title", "아리랑");
    const double found = logged_at(log, "lyrics", "2 synced");
    EXPECT_EQ(logged_at(log, "lyrics_status", "싱크 가사를 자동으로 찾았어요"), found);
    std::printf("lyrics on screen %.0f ms after the song loaded\n", found - loaded);
    ASSERT_EQ(lyrics.requests().size(), 1u);
    EXPECT_EQ(lyrics.requests()[0].target, "/api/search?q=%EC%95%84%EB%A6%AC%EB%9E%91");
    EXPECT_EQ(lyrics.requests()[0].user_agent, "tunevox/0.1");

    // Give the background atlas time to bake the song's characters at the lyric sizes, then look at
    // the current line: 11 Hangul characters at 46 px light up a band at least 30 px high and
    // several hundred px wide around the view's centre (a missing glyph draws nothing or a narrow box).
    std::this_thread::sleep_for(2s);
    const auto shot = dir / "lyrics.png";
    ASSERT_EQ(output_of({"import", "-display", x.display(), "-window", "root", shot.string()}, dir).size(),
              0u);
    // Bright text (BRIGHT or the ACCENT fill) as a one-bit mask; its bounding box via the trim geometry.
    std::string box = output_of({"convert", shot.string(), "-crop", "560x120+420+330", "+repage", "-fuzz",
                                 "12%", "-fill", "black", "+opaque", "rgb(235,238,245)", "-fill", "white",
                                 "-opaque", "rgb(235,238,245)", "-format", "%@", "info:"},
                                dir);
    // Also count the ACCENT part, drawn over the left of the line as it fills.
    std::string accent = output_of({"convert", shot.string(), "-crop", "560x120+420+330", "+repage", "-fuzz",
                                    "12%", "-fill", "black", "+opaque", "rgb(255,92,138)", "-fill", "white",
                                    "-opaque", "rgb(255,92,138)", "-format", "%@", "info:"},
                                   dir);
    struct Box {
        int w = 0, h = 0, x = 0, y = 0;
    };
    auto box_of = [](const std::string& geometry) {
        Box b;
        std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &b.w, &b.h, &b.x, &b.y);
        return b;
    };
    // The two colours split the line where the fill has reached; together they span it.
    Box bright = box_of(box), filled = box_of(accent);
    if (bright.w == 0) bright = filled;
    if (filled.w == 0) filled = bright;
    const int width = std::max(bright.x + bright.w, filled.x + filled.w) - std::min(bright.x, filled.x);
    const int height = std::max(bright.y + bright.h, filled.y + filled.h) - std::min(bright.y, filled.y);
    EXPECT_GE(height, 30) << box << " / " << accent;
    EXPECT_GE(width, 300) << box << " / " << accent;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(10s), std::optional<int>(0)) << read_text_file(dir / "err.txt");
}

TEST(Window, scans_the_song_folder_on_a_job_and_quits_cleanly) {
    test_support::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    // Names only: enough files that the first scan is usually still running at the quit request.
    for (int i = 0; i < 3000; ++i) {
        const auto folder = dir / "songs" / ("폴더 " + std::to_string(i % 30));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / ("노래 " + std::to_string(i) + ".mp3")) << "not audio";
    }
    std::filesystem::create_directories(dir / ".config" / "tunevox");
    std::ofstream(dir / ".config" / "tunevox" / "settings.json")
        << R"({"song_folders": [")" << (dir / "songs").string() << R"("]})";

    Child program({TUNEVOX_BINARY}, program_env(dir, x.display(), "http://127.0.0.1:9"), dir / "out.txt",
                  dir / "err.txt");
    const auto db = dir / "data" / "tunevox" / "songs.sqlite";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(db); }, 30s))
        << read_text_file(dir / "err.txt");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(10s), std::optional<int>(0)) << read_text_file(dir / "err.txt");
    EXPECT_NE(read_text_file(dir / ".config" / "tunevox" / "settings.json").find("songs"), std::string::npos)
        << "the folder list is kept";
}
