// Resident memory and start-up of the real program under Xvfb and a PulseAudio daemon of this
// program's own, side by side with a bare SDL2 + OpenGL window of the same size (bare_window, made
// as the program makes its window) started the same way in the same run:
//   - start to first frame: from just before the process is spawned to right after its first
//     swap (both write the steady clock then), the median of several alternating runs;
//   - resident memory with no song, settled (the background font bakes done);
//   - resident memory while a generated 6:50 and a 20-minute song play (MP3, 44.1 kHz stereo),
//     settled and at its peak (VmHWM, which includes decoding), against the targets
//     idle + 1.15 x the song's samples (two channels of 32-bit floats).
// Resident figures are the whole process's RSS (/proc/PID/smaps_rollup), with its anonymous part.
//
// Usage: footprint_bench [first-frame runs, default 5]. yt-dlp is kept off the search path, so its
// lookup (a Python start-up in a child process) is left out of both figures.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/pulse_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EnvList;
using test_support::Process;
using test_support::SteadyClock;

constexpr int WIDTH = 1240, HEIGHT = 780;  // the program's own window size
constexpr double MB = 1e6;                 // /proc counts in units of 1024 bytes

struct Resident {
    double rss_mb = 0.0;
    double anon_mb = 0.0;
    double peak_mb = 0.0;  // VmHWM
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value in kB after `key` in a /proc file's text, in MB.
double field_mb(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key);
    if (at == std::string::npos) return 0.0;
    return std::atof(text.c_str() + at + 1 + key.size()) * 1024.0 / MB;
}

Resident resident(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string rollup = "\n" + slurp(base + "/smaps_rollup");
    const std::string status = "\n" + slurp(base + "/status");
    return {field_mb(rollup, "Rss:"), field_mb(rollup, "Anonymous:"), field_mb(status, "VmHWM:")};
}

// The first "<key> <number>" line of a log file, once it is there.
std::optional<double> log_value(const fs::path& log, const std::string& key) {
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " ", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
        if (line.rfind(key + "\t", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
    }
    return std::nullopt;
}

// Whether the frame log says a title is shown (the song is loaded and playing).
bool title_shown(const fs::path& log) {
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("title\t", 0) != 0) continue;
        const auto tab = line.find('\t', 6);
        if (tab != std::string::npos && tab + 1 < line.size()) return true;
    }
    return false;
}

struct Bench {
    fs::path dir;
    std::string display;
    EnvList sound_env;

    EnvList program_env(const fs::path& log) const {
        EnvList env = sound_env;
        env.insert(env.end(), {{"DISPLAY", display},
                               {"PATH", "/nonexistent"},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_STATE_HOME", (dir / "state").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"TUNEVOX_FRAME_LOG", log.string()},
                               {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
                               {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
                               {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"}});
        return env;
    }

    // Starts argv with env and waits for log's first frame; returns the milliseconds from spawn.
    static std::optional<double> first_frame(Process& p, const fs::path& log,
                                             SteadyClock::time_point spawned) {
        const auto end = SteadyClock::now() + 30s;
        while (SteadyClock::now() < end && p.running()) {
            if (auto ns = log_value(log, "first_frame_steady_ns")) {
                const double from = double(std::chrono::nanoseconds(spawned.time_since_epoch()).count());
                return (*ns - from) / 1e6;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    static void stop(Process& p) {
        p.signal(SIGTERM);
        if (!p.wait_for(10s)) p.signal(SIGKILL);
    }

    // One start of the bare window: its first frame and, when settle is given, its memory then.
    std::pair<std::optional<double>, Resident> bare(int run, std::chrono::seconds settle) {
        const fs::path log = dir / ("bare" + std::to_string(run) + ".log");
        EnvList env = sound_env;
        env.push_back({"DISPLAY", display});
        const auto spawned = SteadyClock::now();
        Process p({BARE_WINDOW_BINARY, std::to_string(WIDTH), std::to_string(HEIGHT), log.string()}, env);
        auto ms = first_frame(p, log, spawned);
        std::this_thread::sleep_for(settle);
        Resident r = resident(p.pid());
        stop(p);
        return {ms, r};
    }

    // One start of the program, with song (empty: none) as its argument.
    std::pair<std::optional<double>, Resident> program(const std::string& tag, const std::string& song,
                                                       std::chrono::seconds settle, Resident* playing) {
        const fs::path log = dir / (tag + ".log");
        std::vector<std::string> argv = {TUNEVOX_BINARY};
        if (!song.empty()) argv.push_back(song);
        const auto spawned = SteadyClock::now();
        Process p(argv, program_env(log), dir / (tag + ".out"), dir / (tag + ".err"));
        auto ms = first_frame(p, log, spawned);
        if (playing) {
            // Loaded: the title shows once the decoded song reached the engine.
            const auto end = SteadyClock::now() + 120s;
            while (!title_shown(log) && SteadyClock::now() < end && p.running())
                std::this_thread::sleep_for(20ms);
            if (!title_shown(log)) std::fprintf(stderr, "footprint_bench: %s never loaded\n", song.c_str());
        }
        std::this_thread::sleep_for(settle);
        Resident r = resident(p.pid());
        if (playing) *playing = r;
        stop(p);
        return {ms, r};
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool make_song(const fs::path& path, int seconds) {
    // A tone with some noise, so the encoder has something to code; stereo at 44.1 kHz.
    const std::string s = std::to_string(seconds);
    return test_support::run_program({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=44100:duration=" + s, "-f", "lavfi",
                                      "-i", "anoisesrc=r=44100:a=0.05:d=" + s, "-filter_complex",
                                      "[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0", "-c:a", "libmp3lame",
                                      "-b:a", "192k", "-y", path.string()},
                                     {}, 300s)
        .has_value();
}

int fail(const std::string& why) {
    std::fprintf(stderr, "footprint_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/tunevox-footprint-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no temporary folder");
    Bench bench;
    bench.dir = tmpl;
    {
        test_support::Xvfb x;
        if (!x.ok()) return fail("Xvfb did not start");
        test_support::PulseSandbox box(bench.dir / "pulse");
        if (!box.error().empty()) return fail(box.error());
        bench.display = x.display();
        bench.sound_env = box.env();

        struct Song {
            const char* name;
            int seconds;
            fs::path path;
        };
        std::vector<Song> songs = {{"6:50 song", 410, bench.dir / "song-6m50.mp3"},
                                   {"20-minute song", 1200, bench.dir / "song-20m.mp3"}};
        for (auto& s : songs)
            if (!make_song(s.path, s.seconds)) return fail("ffmpeg did not make " + s.path.string());

        // Start to first frame, alternating so both see the same machine load.
        std::vector<double> bare_ms, program_ms, program_setup_ms;
        for (int r = 0; r < runs; ++r) {
            if (auto ms = bench.bare(r, 0s).first) bare_ms.push_back(*ms);
            const auto spawned = SteadyClock::now();
            if (auto ms = bench.program("start" + std::to_string(r), "", 0s, nullptr).first)
                program_ms.push_back(*ms);
            if (auto ns = log_value(bench.dir / ("start" + std::to_string(r) + ".log"), "setup_steady_ns"))
                program_setup_ms.push_back(
                    (*ns - double(std::chrono::nanoseconds(spawned.time_since_epoch()).count())) / 1e6);
        }
        // Where the program's start goes, as its own frame log counts it (from the start of the
        // window's set-up, after the libraries are loaded and linked).
        std::printf("  tunevox's own steps, median ms from the window's set-up:");
        for (const char* step : {"window_ms", "fonts_ms", "app_start_ms", "app_ready_ms", "first_frame_ms"}) {
            std::vector<double> at;
            for (int r = 0; r < runs; ++r)
                if (auto v = log_value(bench.dir / ("start" + std::to_string(r) + ".log"), step))
                    at.push_back(*v);
            std::printf(" %s %.1f", step, median(at));
        }
        std::printf("\n");
        const double bare_first = median(bare_ms), program_first = median(program_ms);
        std::printf(
            "  tunevox, spawn to the window's set-up (loading and linking its libraries), median: %.1f ms\n",
            median(program_setup_ms));
        std::printf(
            "start to first frame, median of %d (ms):  bare window %.1f   tunevox %.1f   "
            "ratio %.2f (target 1.30)\n",
            runs, bare_first, program_first, program_first / bare_first);
        std::printf("  runs, bare window:");
        for (double v : bare_ms) std::printf(" %.1f", v);
        std::printf("\n  runs, tunevox:    ");
        for (double v : program_ms) std::printf(" %.1f", v);
        std::printf("\n");

        const Resident bare = bench.bare(100, 8s).second;
        const Resident idle = bench.program("idle", "", 8s, nullptr).second;
        std::printf(
            "resident, no song (MB):  bare window %.1f (anonymous %.1f)   tunevox %.1f (anonymous %.1f, "
            "peak %.1f)   target 120\n",
            bare.rss_mb, bare.anon_mb, idle.rss_mb, idle.anon_mb, idle.peak_mb);
        for (const Song& s : songs) {
            Resident playing;
            bench.program(s.path.stem().string(), s.path.string(), 10s, &playing);
            const double samples_mb = double(s.seconds) * 44100.0 * 2.0 * sizeof(float) / MB;
            std::printf(
                "resident, %s playing (MB): %.1f (anonymous %.1f), peak %.1f; samples %.1f; "
                "target idle + 1.15 x samples = %.1f\n",
                s.name, playing.rss_mb, playing.anon_mb, playing.peak_mb, samples_mb,
                idle.rss_mb + 1.15 * samples_mb);
        }
    }
    std::error_code ec;
    fs::remove_all(bench.dir, ec);
    return 0;
}
