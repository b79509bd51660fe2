// The reservation queue in the real program, heard through a PulseAudio daemon of the test's own:
// started with four songs, it plays the first, then each reserved song after the visible
// countdown, one after the other; a key set on the first song stays with that song (the others,
// never played before, start at key 0), and it and the rest of the list are still there when the
// program starts again.
//
// Each song is a steady tone of its own, so the recording says which song played when; the key
// moves every tone by the same number of semitones.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cmath>
#include <numbers>
#include <sstream>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::last_logged;
using test_support::MonitorRecorder;
using test_support::Process;
using test_support::PulseSandbox;
using test_support::read_text_file;

namespace {

constexpr double RATE_HZ = PulseSandbox::RATE_HZ;
constexpr std::size_t WINDOW = 4800;  // 0.1 s of recording per reading

struct Song {
    const char* name;
    double hz;
    double seconds;
};
// Tones far enough apart that three semitones up or down never meet another song's tone.
constexpr Song SONGS[] = {{"a", 300.0, 7.0}, {"b", 600.0, 3.0}, {"c", 1200.0, 3.0}, {"d", 2400.0, 30.0}};

double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t n, double f_hz) {
    const double w = 2.0 * std::numbers::pi * f_hz / RATE_HZ;
    double re = 0.0, im = 0.0, window_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        re += h * x[from + i] * std::cos(w * double(i));
        im -= h * x[from + i] * std::sin(w * double(i));
        window_sum += h;
    }
    return 2.0 * std::hypot(re, im) / window_sum;
}

// Which song (index into SONGS, each at its own key) sounds in each 0.1 s of the recording; -1 for
// none.
std::vector<int> timeline(const std::vector<float>& x, const std::array<int, 4>& keys) {
    std::vector<int> out;
    for (std::size_t from = 0; from + WINDOW <= x.size(); from += WINDOW) {
        int heard = -1;
        for (int s = 0; s < 4; ++s)
            if (amplitude_at(x, from, WINDOW, SONGS[s].hz * std::pow(2.0, keys[s] / 12.0)) > 0.08)
                heard = s;  // sung at 0.24
        out.push_back(heard);
    }
    return out;
}

// The runs of the timeline: song, first reading, length in readings (silence left out).
struct ToneRun {
    int song;
    std::size_t start, length;
    std::size_t heard = 0;  // readings in which the song sounds (a starved worker leaves gaps)
};
std::vector<ToneRun> runs_of(const std::vector<int>& t) {
    std::vector<ToneRun> runs;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] < 0) continue;
        if (!runs.empty() && runs.back().song == t[i] && runs.back().start + runs.back().length + 5 >= i)
            runs.back().length = i + 1 - runs.back().start, ++runs.back().heard;  // short drop-outs
        else
            runs.push_back({t[i], i, 1, 1});
    }
    return runs;
}

class QueueSoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(box_.error().empty()) << box_.error();
        recorder_ = std::make_unique<MonitorRecorder>(box_);
        ASSERT_TRUE(recorder_->wait_until_recording()) << "parec records nothing";
        for (const Song& s : SONGS) {
            std::vector<float> samples;
            for (std::size_t i = 0; i < std::size_t(s.seconds * RATE_HZ); ++i) {
                const float v = 0.3f * float(std::sin(2.0 * std::numbers::pi * s.hz * double(i) / RATE_HZ));
                samples.push_back(v);
                samples.push_back(v);
            }
            ASSERT_TRUE(test_support::write_wav(dir_ / (std::string(s.name) + ".wav"), samples, 2, 48000));
        }
    }
    void TearDown() override {
        program_.reset();
        recorder_.reset();
    }

    std::unique_ptr<Process> start(std::vector<std::string> songs, const std::string& log_name) {
        std::vector<std::string> argv{TUNEVOX_BINARY};
        for (const std::string& s : songs) argv.push_back((dir_ / (s + ".wav")).string());
        auto env = test_support::sandboxed_program_env(box_, xvfb_.display(), dir_.path(), dir_ / log_name);
        return std::make_unique<Process>(argv, env, dir_ / (log_name + ".out"), dir_ / (log_name + ".err"));
    }

    std::string xdotool(std::vector<std::string> args) {
        return test_support::xdotool(xvfb_.display(), args);
    }

    // Whether song s (with the key) sounds in the last 0.3 s of the recording.
    bool hearing(int s, int key) const {
        const auto x = recorder_->last(3 * WINDOW);
        if (x.size() < 3 * WINDOW) return false;
        return amplitude_at(x, 0, 3 * WINDOW, SONGS[s].hz * std::pow(2.0, key / 12.0)) > 0.08;
    }

    std::string diagnostics(const std::string& log_name) const {
        return "\nframe log without frames:\n" + test_support::logged_events(dir_ / log_name) + "stderr:\n" +
               read_text_file(dir_ / (log_name + ".err"));
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    PulseSandbox box_{dir_ / "pulse"};
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<Process> program_;
};

}  // namespace

TEST_F(QueueSoundTest, reserved_songs_follow_after_the_countdown_and_a_restart_keeps_the_key_and_the_list) {
    program_ = start({"a", "b", "c", "d"}, "first.log");
    ASSERT_TRUE(test_support::eventually([&] { return hearing(0, 0); }, 40s))
        << "the first song is not heard" << diagnostics("first.log");

    // The key of the first song: a click on the "키" slider, right of its middle.
    const std::string window = [&] {
        std::istringstream ids(xdotool({"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }();
    ASSERT_FALSE(window.empty());
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}));
    int width = 0;
    for (std::string line; std::getline(geometry, line);)
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    ASSERT_GT(width, 350);
    xdotool({"mousemove", "--window", window, std::to_string(width - 350 + 161), "105", "click", "1"});
    int key = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            key = std::stoi(last_logged(dir_ / "first.log", "key").value_or("0"));
            return key != 0;
        },
        5s))
        << "the click did not move the key" << diagnostics("first.log");
    std::printf("key set to %+d\n", key);
    ASSERT_TRUE(std::abs(key) <= 4) << "the click landed too far from the middle";
    ASSERT_TRUE(test_support::eventually([&] { return hearing(0, key); }, 5s)) << "the key is not heard";

    // a, then b, c and d from the list, each after the countdown, at their own key 0.
    ASSERT_TRUE(test_support::eventually([&] { return hearing(3, 0); }, 60s))
        << "the last reserved song is not heard" << diagnostics("first.log");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(last_logged(dir_ / "first.log", "queue"), std::optional<std::string>("[d]"));
    // The program's own output: when its stream runs dry (often, on a loaded machine) the null sink
    // renders exact zeros, which the program never writes itself (its echo line adds 1e-20 to every
    // sample, also while it waits between songs), so they are left out.
    std::vector<float> output;
    for (float v : recorder_->samples(0, recorder_->size()))
        if (v != 0.0f) output.push_back(v);
    const auto runs = runs_of(timeline(output, {key, 0, 0, 0}));
    std::string seen;
    for (const ToneRun& r : runs)
        seen += std::string(SONGS[r.song].name) + "@" + std::to_string(r.start) + "+" +
                std::to_string(r.length) + "(" + std::to_string(r.heard) + ") ";
    std::printf("heard: %s\n", seen.c_str());
    // The key came during a, so a's first stretch is at the old pitch and is not in this timeline.
    ASSERT_GE(runs.size(), 4u) << seen;
    const std::size_t n = runs.size();
    for (int s = 0; s < 4; ++s) EXPECT_EQ(runs[n - 4 + std::size_t(s)].song, s) << seen;
    for (int s = 1; s < 3; ++s) {
        SCOPED_TRACE(SONGS[s].name);
        const ToneRun& r = runs[n - 4 + std::size_t(s)];
        // Each reserved song plays whole and once: as long as it is, within 0.5 s (readings at its
        // edges, audio PulseAudio played twice or dropped on a loaded machine).
        EXPECT_NEAR(double(r.heard) / 10.0, SONGS[s].seconds, 0.5) << seen;
    }
    for (int s = 1; s < 4; ++s) {
        SCOPED_TRACE(SONGS[s].name);
        const ToneRun& before = runs[n - 5 + std::size_t(s)];
        const ToneRun& after = runs[n - 4 + std::size_t(s)];
        // The countdown (5 s) between the end of one song and the start of the next, plus the
        // decoding of a short file, a frame or two and the stream's buffers; 2.5 s for a loaded
        // machine (frames of several hundred ms were seen there). Less by up to 2 s where the stream
        // ran dry during the wait (those zeros are left out above): the log below has the exact wait.
        const double gap_s = double(after.start - (before.start + before.length)) / 10.0;
        EXPECT_GT(gap_s, 3.0) << seen;
        EXPECT_LT(gap_s, 7.5) << seen;
    }
    // The countdown on screen: 5, 4, 3, 2, 1 before each reserved song, whose title follows about
    // 5 s after the 5 (the program's own clock; the 5 is logged when its frame is done, up to a
    // slow frame after the countdown started; 2 s for slow frames and the decoding on a loaded
    // machine, where 1.6 s was seen).
    std::istringstream log(read_text_file(dir_ / "first.log"));
    std::vector<std::string> shown;
    double countdown_at = -1.0;
    std::vector<double> waits_s;
    for (std::string line; std::getline(log, line);) {
        const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string what = line.substr(0, a), text = line.substr(b + 1);
        const double ms = std::stod(line.substr(a + 1, b - a - 1));
        if (what == "countdown" && !text.empty()) shown.push_back(text);
        if (what == "countdown" && text == "5") countdown_at = ms;
        if (what == "title" && countdown_at >= 0.0) {
            waits_s.push_back((ms - countdown_at) / 1000.0);
            countdown_at = -1.0;
        }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"5", "4", "3", "2", "1", "5", "4", "3", "2", "1", "5", "4",
                                               "3", "2", "1"}));
    ASSERT_EQ(waits_s.size(), 3u);
    for (double wait_s : waits_s) {
        EXPECT_GT(wait_s, 4.5);
        EXPECT_LT(wait_s, 7.0);
    }

    // Closing keeps the list (d, the current song, first) and the key of a.
    program_->signal(SIGTERM);
    ASSERT_TRUE(program_->wait_for(20s)) << "the program did not close";
    const std::string kept_queue = read_text_file(dir_ / "state" / "tunevox" / "queue.json");
    EXPECT_NE(kept_queue.find("d.wav"), std::string::npos) << kept_queue;

    program_ = start({"a"}, "second.log");
    ASSERT_TRUE(test_support::eventually([&] { return hearing(0, key); }, 40s))
        << "the restarted program does not play a at its key" << diagnostics("second.log");
    const std::string key_text = (key > 0 ? "키 +" : "키 ") + std::to_string(key);
    // The frame that applied the song is logged once it is drawn.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return last_logged(dir_ / "second.log", "key") == std::to_string(key) &&
                   last_logged(dir_ / "second.log", "memory") == key_text &&
                   last_logged(dir_ / "second.log", "queue") == std::optional<std::string>(" d:대기");
        },
        10s))
        << "the restarted program does not show the kept key and list" << diagnostics("second.log");
    program_->signal(SIGTERM);
    program_->wait_for(20s);
}
