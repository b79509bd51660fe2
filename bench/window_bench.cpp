// Start-up and frame-time figures of the real program under Xvfb: the time from start to the first
// frame (without yt-dlp on the search path, so its lookup is left out), and the longest frame
// while a song plays whose title and lyrics bring hundreds of Hangul syllables the fonts have not
// baked yet. Prints the median first frame and the worst frame over several runs.
//
// Run: build/bench/window_bench [runs]

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;

namespace {

std::string utf8(char32_t c) {
    std::string s;
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
    return s;
}

// Synced lyrics of 40 lines of random syllables from the whole Hangul block, one line a second, so
// the current line changes (and brings new characters) every second.
std::string random_lyrics(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> syllable(0xAC00, 0xD7A3);
    std::string lrc;
    for (int line = 0; line < 40; ++line) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "[00:%02d.00]", line);
        lrc += tag;
        for (int i = 0; i < 9; ++i) {
            if (i == 4) lrc += ' ';
            lrc += utf8(char32_t(syllable(rng)));
        }
        lrc += "\n";
    }
    return lrc;
}

struct RunFigures {
    double first_frame_ms = -1.0;
    double worst_frame_ms = 0.0;
    double worst_at_ms = 0.0;
    int frames = 0;
};

RunFigures run_once(unsigned seed) {
    RunFigures figures;
    test_support::Xvfb x;
    if (!x.ok()) return figures;
    test_support::TempDir dir;
    std::vector<float> song;
    for (int i = 0; i < 44100 * 40; ++i) {
        float s = 0.2f * float(std::sin(2.0 * std::numbers::pi * 330.0 * i / 44100.0));
        song.push_back(s);
        song.push_back(s);
    }
    std::mt19937 rng(seed + 1000);
    std::string title;
    for (int i = 0; i < 6; ++i) title += utf8(char32_t(0xAC00 + rng() % 11172));
    const auto song_path = dir / (title + ".wav");
    test_support::write_wav(song_path, song, 2, 44100);
    std::ofstream(dir / (title + ".lrc")) << random_lyrics(seed);

    test_support::Child program({TUNEVOX_BINARY, song_path.string()},
                                {{"DISPLAY", x.display()},
                                 // No yt-dlp on the search path: its lookup (a Python start-up) is
                                 // not part of the start-up figure.
                                 {"PATH", "/nonexistent"},
                                 {"SDL_AUDIODRIVER", "dummy"},
                                 {"HOME", dir.path().string()},
                                 {"XDG_DATA_HOME", (dir / "data").string()},
                                 {"XDG_RUNTIME_DIR", dir.path().string()},
                                 {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
                                 {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
                                 {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
                                 {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"}},
                                dir / "out.txt", dir / "err.txt");
    // Ten seconds of playing: ten new lines, the atlas baked for the song and swapped in.
    std::this_thread::sleep_for(14s);
    program.signal(SIGTERM);
    program.wait_for(10s);

    std::istringstream log(test_support::read_text_file(dir / "frames.log"));
    bool first = true;
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "first_frame_ms") in >> figures.first_frame_ms;
        if (what != "frame") continue;
        double at = 0.0, ms = 0.0;
        in >> at >> ms;
        ++figures.frames;
        if (first) {
            first = false;  // the first frame is the start-up figure, not a playing frame
            continue;
        }
        if (ms > figures.worst_frame_ms) figures.worst_frame_ms = ms, figures.worst_at_ms = at;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> first_frames;
    double worst = 0.0;
    for (int r = 0; r < runs; ++r) {
        RunFigures f = run_once(unsigned(r + 1));
        std::printf("run %d: first frame %.1f ms, worst later frame %.1f ms (at %.0f ms), %d frames\n", r + 1,
                    f.first_frame_ms, f.worst_frame_ms, f.worst_at_ms, f.frames);
        if (f.first_frame_ms >= 0.0) first_frames.push_back(f.first_frame_ms);
        worst = std::max(worst, f.worst_frame_ms);
    }
    std::sort(first_frames.begin(), first_frames.end());
    if (!first_frames.empty())
        std::printf("start to first frame (median of %zu): %.1f ms (target 300)\n", first_frames.size(),
                    first_frames[first_frames.size() / 2]);
    std::printf("longest frame while new Hangul text appears: %.1f ms (target 50)\n", worst);
    return 0;
}
