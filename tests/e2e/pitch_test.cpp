// The pitch guide in the real program: a song with notes, sung into the microphone by the test
// (a voice-like tone at the notes' pitches, timed by the song as it leaves the speaker), scores high
// on pitch, low a semitone off and high again an octave down, where the octave does not count.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::MonitorRecorder;
using test_support::Process;
using test_support::PulseSandbox;
using test_support::read_text_file;
using test_support::SteadyClock;

namespace {

constexpr double RATE_HZ = PulseSandbox::RATE_HZ;
constexpr double SONG_S = 8.0;
constexpr double CLICK_AT_S = 0.5;  // the song's one click, which tells the test where the song is
// At 150 BPM a beat is 0.1 s; the gap puts beat 0 at 1 s. Three notes of 1.5 s: A3, C4, E4.
constexpr const char* NOTES =
    "#TITLE:음정\n#ARTIST:시험\n#MP3:song.wav\n#BPM:150\n#GAP:1000\n"
    ": 0 15 -3 라\n- 18\n: 20 15 0 도\n- 38\n: 40 15 4 미\nE\n";
struct Note {
    double start_s, end_s;
    int midi;
};
const Note SUNG[] = {{1.0, 2.5, 57}, {3.0, 4.5, 60}, {5.0, 6.5, 64}};

double hz_of(double midi) {
    return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
}

}  // namespace

TEST(PitchGuide, a_song_sung_on_pitch_scores_high_a_semitone_off_low_an_octave_down_high) {
    test_support::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    test_support::TempDir dir;
    PulseSandbox box(dir / "pulse");
    ASSERT_TRUE(box.error().empty()) << box.error();
    MonitorRecorder recorder(box);
    ASSERT_TRUE(recorder.wait_until_recording());

    std::vector<float> song(std::size_t(SONG_S * RATE_HZ) * 2, 0.0f);
    for (std::size_t i = 0; i < 240; ++i) {
        const float s = 0.5f * float(std::cos(2.0 * std::numbers::pi * 2000.0 * double(i) / RATE_HZ));
        song[2 * (std::size_t(CLICK_AT_S * RATE_HZ) + i)] = s;
        song[2 * (std::size_t(CLICK_AT_S * RATE_HZ) + i) + 1] = s;
    }
    ASSERT_TRUE(test_support::write_wav(dir / "song.wav", song, 2, 48000));
    std::ofstream(dir / "song.txt") << NOTES;
    // The microphone on and out of the speaker's way (no voice, no echo, no gate).
    std::filesystem::create_directories(dir / "config" / "tunevox");
    std::ofstream(dir / "config" / "tunevox" / "settings.json")
        << R"({"version": 1, "mic_on": true, "voice_volume": 0, "echo_level": 0, "gate_db": -80})";

    const auto frame_log = dir / "frames.log";
    auto program = std::make_unique<Process>(
        std::vector<std::string>{TUNEVOX_BINARY, (dir / "song.txt").string()},
        test_support::sandboxed_program_env(box, xvfb.display(), dir.path(), frame_log), dir / "out.txt",
        dir / "err.txt");
    auto diagnostics = [&] {
        return "\n" + test_support::logged_events(frame_log) + "stderr:\n" + read_text_file(dir / "err.txt");
    };

    // The voice: the notes' pitches plus `offset` semitones, timed from when the song's click left
    // the speaker.
    std::mutex mutex;
    std::optional<SteadyClock::time_point> click_heard;
    double offset = 0.0;
    double phase = 0.0;
    struct SilenceAtEnd {
        PulseSandbox& box;
        ~SilenceAtEnd() { box.set_signal(nullptr); }
    } silence_at_end{box};
    box.set_signal([&](std::uint64_t) {
        std::lock_guard lock(mutex);
        if (!click_heard) return 0.0f;
        const double t =
            CLICK_AT_S + std::chrono::duration<double>(SteadyClock::now() - *click_heard).count();
        for (const Note& note : SUNG) {
            if (t < note.start_s || t >= note.end_s) continue;
            phase += 2.0 * std::numbers::pi * hz_of(note.midi + offset) / RATE_HZ;
            return float(0.2 * std::sin(phase) + 0.08 * std::sin(2.0 * phase) + 0.04 * std::sin(3.0 * phase));
        }
        return 0.0f;
    });

    const std::string window = [&] {
        std::string id;
        test_support::eventually(
            [&] {
                // Polled without the helper's check: the search fails until the window is mapped.
                const auto found = test_support::run_program({"xdotool", "search", "--class", "tunevox"},
                                                             {{"DISPLAY", xvfb.display()}}, 10s);
                std::istringstream ids(found ? found->second : std::string());
                return bool(std::getline(ids, id)) && !id.empty();
            },
            30s);
        return id;
    }();
    ASSERT_FALSE(window.empty()) << diagnostics();

    std::size_t watch_from = 0;
    std::vector<int> scores;
    for (const double run_offset : {0.0, 1.0, -12.0}) {
        SCOPED_TRACE(run_offset);
        {
            std::lock_guard lock(mutex);
            offset = run_offset;
            click_heard.reset();
        }
        if (!scores.empty()) {
            // Played again from its start with Space.
            test_support::xdotool(xvfb.display(), {"mousemove", "--window", window, "600", "300"});
            test_support::xdotool(xvfb.display(), {"key", "--window", window, "space"});
        }
        // The click on the speaker's monitor starts the singing.
        std::optional<std::size_t> click_at;
        ASSERT_TRUE(test_support::eventually(
            [&] {
                const auto x = recorder.samples(watch_from, recorder.size());
                for (std::size_t i = 0; i < x.size(); ++i)
                    if (std::fabs(x[i]) > 0.2f) {
                        click_at = watch_from + i;
                        return true;
                    }
                return false;
            },
            30s))
            << "the song's click was not heard" << diagnostics();
        {
            std::lock_guard lock(mutex);
            click_heard = recorder.time_at(*click_at);
        }
        watch_from = *click_at + std::size_t(RATE_HZ);
        // TUNEVOX_TEST_SCREENSHOT=file.png keeps a picture of the guide in the middle of the first song.
        if (const char* shot = std::getenv("TUNEVOX_TEST_SCREENSHOT"); shot && *shot && scores.empty()) {
            std::this_thread::sleep_for(3500ms);
            test_support::run_program({"import", "-window", "root", shot}, {{"DISPLAY", xvfb.display()}},
                                      20s);
        }
        const std::string expected_prefix = std::to_string(scores.size() + 1) + ":";
        ASSERT_TRUE(test_support::eventually(
            [&] {
                const auto score = test_support::last_logged(frame_log, "score");
                return score && score->rfind(expected_prefix, 0) == 0;
            },
            30s))
            << "no score at the song's end" << diagnostics();
        scores.push_back(
            std::stoi(test_support::last_logged(frame_log, "score")->substr(expected_prefix.size())));
        watch_from = recorder.size();
    }
    std::cout << "scores: on pitch " << scores[0] << ", a semitone off " << scores[1] << ", an octave down "
              << scores[2] << "\n";
    EXPECT_GE(scores[0], 75);
    EXPECT_LE(scores[1], 25);
    EXPECT_GE(scores[2], 75);
}
