// The real program under Xvfb and a PulseAudio daemon of the test's own, in a room made of the
// sink's monitor: the microphone hears what the speaker played 60 ms earlier at half its level
// (song, voice and all). A take is recorded with the dry voice in a file of its own, once with
// "반주 울림 제거" on and once with it off; with it on, the voice file must hold the song at least
// 20 dB below what it holds with it off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "decode/decode_file.h"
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
constexpr double SONG_SECONDS = 60.0;
constexpr double ROOM_DELAY_S = 0.060;
constexpr float ROOM_GAIN = 0.5f;
constexpr std::size_t CHUNK = PulseSandbox::RATE_HZ / 1000;  // the feeder's chunk

// A song that never rests: three-note chords on a bass, changing every half second, with a little
// noise on top, about −14 dBFS.
std::vector<float> song() {
    const double chords[4][3] = {
        {261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
    std::vector<float> out;
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < std::size_t(SONG_SECONDS * RATE_HZ); ++i) {
        const double t = double(i) / RATE_HZ;
        const auto& c = chords[std::size_t(t * 2.0) % 4];
        double x = 0.12 * std::sin(2 * std::numbers::pi * c[0] / 2.0 * t);
        for (double f : c)
            x +=
                0.07 * std::sin(2 * std::numbers::pi * f * t) + 0.02 * std::sin(4 * std::numbers::pi * f * t);
        noise = noise * 1664525u + 1013904223u;
        x += 0.01 * (double(noise >> 8) / double(1u << 24) - 0.5);
        out.push_back(float(x));
        out.push_back(float(x));
    }
    return out;
}

class EchoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(box_.error().empty()) << box_.error();
        recorder_ = std::make_unique<MonitorRecorder>(box_);
        ASSERT_TRUE(recorder_->wait_until_recording()) << "parec records nothing";
        ASSERT_TRUE(test_support::write_wav(dir_ / "song.wav", song(), 2, 48000));
        // The room: the microphone hears the monitor ROOM_DELAY_S late, read straight on from where
        // that delay first put it, so the path stays one fixed delay (no jumps at chunk borders).
        box_.set_signal([this](std::uint64_t n) {
            if (!room_start_) {
                const auto then = SteadyClock::now() - std::chrono::duration_cast<SteadyClock::duration>(
                                                           std::chrono::duration<double>(ROOM_DELAY_S));
                room_start_ = std::make_pair(n, recorder_->index_at(then));
            }
            if (n % CHUNK == 0 || heard_.empty()) {
                const std::size_t k = room_start_->second + std::size_t(n - room_start_->first);
                heard_ = recorder_->samples(k, k + CHUNK);
                if (heard_.size() < CHUNK) starved_ += CHUNK - heard_.size();
            }
            const std::size_t i = std::size_t(n % CHUNK);
            return i < heard_.size() ? ROOM_GAIN * heard_[i] : 0.0f;
        });
    }
    void TearDown() override {
        program_.reset();
        box_.set_signal(nullptr);
        recorder_.reset();
    }

    std::string diagnostics(const std::filesystem::path& run) const {
        return "\nframe log without frames:\n" + test_support::logged_events(run / "frames.log") +
               "stderr:\n" + read_text_file(run / "err.txt");
    }

    // Records a take of about eight seconds with the canceller as given; returns the median RMS of
    // the dry voice file's last six seconds, one second at a time (the canceller has converged by
    // then), or a negative number after a failed assertion.
    double voice_rms_of_a_take(bool echo_cancel) {
        const std::filesystem::path run = dir_ / (echo_cancel ? "on" : "off");
        std::filesystem::create_directories(run / "config" / "tunevox");
        std::ofstream(run / "config" / "tunevox" / "settings.json")
            << "{\"version\": 1, \"mic_on\": true, \"gate_db\": -80, \"echo_cancel\": "
            << (echo_cancel ? "true" : "false") << "}\n";
        const auto env = test_support::sandboxed_program_env(box_, xvfb_.display(), run, run / "frames.log");
        program_ =
            std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY, (dir_ / "song.wav").string()},
                                      env, run / "out.txt", run / "err.txt");
        const auto logged = [&](const std::string& what) {
            return test_support::last_logged(run / "frames.log", what).value_or("");
        };
        // The song plays.
        const std::size_t before = recorder_->size();
        if (!test_support::eventually(
                [&] {
                    const auto tail =
                        recorder_->samples(std::max(before, recorder_->size()) - 4800, recorder_->size());
                    return recorder_->size() > before + 4800 &&
                           std::any_of(tail.begin(), tail.end(),
                                       [](float v) { return std::fabs(v) > 0.05f; });
                },
                60s)) {
            ADD_FAILURE() << "no song heard" << diagnostics(run);
            return -1.0;
        }
        std::string window;
        {
            std::istringstream ids(test_support::xdotool(xvfb_.display(), {"search", "--class", "tunevox"}));
            std::getline(ids, window);
        }
        if (window.empty()) {
            ADD_FAILURE() << "no window";
            return -1.0;
        }
        if (!test_support::click_widget(xvfb_.display(), window, run / "frames.log", "목소리만 따로 저장")) {
            ADD_FAILURE() << "no 목소리만 따로 저장";
            return -1.0;
        }
        std::this_thread::sleep_for(500ms);
        test_support::xdotool(xvfb_.display(), {"mousemove", "--window", window, "600", "300"});
        for (int attempt = 0; attempt < 3 && logged("recording") != "on"; ++attempt) {
            test_support::xdotool(xvfb_.display(), {"keydown", "ctrl+r", "sleep", "0.15", "keyup", "ctrl+r"});
            test_support::eventually([&] { return logged("recording") == "on"; }, 5s);
        }
        if (logged("recording") != "on") {
            ADD_FAILURE() << "not recording" << diagnostics(run);
            return -1.0;
        }
        std::this_thread::sleep_for(8s);
        test_support::xdotool(xvfb_.display(), {"keydown", "ctrl+r", "sleep", "0.15", "keyup", "ctrl+r"});
        if (!test_support::eventually([&] { return !logged("take").empty(); }, 20s)) {
            ADD_FAILURE() << "no take" << diagnostics(run);
            return -1.0;
        }
        const std::filesystem::path take = logged("take");
        std::filesystem::path dry_take = take;
        dry_take.replace_filename(take.stem().string() + " 목소리.flac");
        program_.reset();
        auto dry = decode_file(dry_take);
        if (!dry || dry->sample_rate == 0 || dry->frames() < std::size_t(6 * dry->sample_rate)) {
            ADD_FAILURE() << "voice file: " << (dry ? "too short" : dry.error()) << diagnostics(run);
            return -1.0;
        }
        // Second by second; the median over the last six seconds. On a loaded machine the sink now
        // and then runs dry or parec loses a read, which moves the echo path for a moment (the
        // canceller finds it again within a second); such a second is not the canceller's steady
        // state and does not decide the figure.
        std::vector<double> levels;
        std::string seconds;
        for (std::size_t s = 0; (s + 1) * dry->sample_rate <= dry->frames(); ++s) {
            double es = 0.0;
            for (std::size_t i = s * dry->sample_rate; i < (s + 1) * dry->sample_rate; ++i)
                es += double(dry->left[i]) * dry->left[i];
            levels.push_back(std::sqrt(es / dry->sample_rate));
            char text[16];
            std::snprintf(text, sizeof text, " %.1f", 20.0 * std::log10(levels.back() + 1e-10));
            seconds += text;
        }
        std::printf("voice file, dBFS per second (canceller %s):%s; room starved of %zu samples so far\n",
                    echo_cancel ? "on" : "off", seconds.c_str(), starved_.load());
        std::vector<double> last(levels.end() - std::ptrdiff_t(std::min<std::size_t>(6, levels.size())),
                                 levels.end());
        std::nth_element(last.begin(), last.begin() + std::ptrdiff_t(last.size() / 2), last.end());
        return last[last.size() / 2];
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    PulseSandbox box_{dir_ / "pulse"};
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<Process> program_;
    // Feeder thread only: the first fed sample and the monitor sample it heard; the chunk now heard.
    std::optional<std::pair<std::uint64_t, std::size_t>> room_start_;
    std::vector<float> heard_;
    std::atomic<std::size_t> starved_{0};  // samples the monitor had not delivered in time
};

}  // namespace

TEST_F(EchoTest, the_canceller_keeps_the_song_out_of_the_recorded_voice) {
    const double off = voice_rms_of_a_take(false);
    ASSERT_GT(off, 0.0);
    const double on = voice_rms_of_a_take(true);
    ASSERT_GE(on, 0.0);
    const double reduction_db = 20.0 * std::log10(off / std::max(on, 1e-9));
    std::printf("song in the voice file: %.1f dBFS with the canceller off, %.1f dBFS on: %.1f dB less\n",
                20.0 * std::log10(off), 20.0 * std::log10(std::max(on, 1e-9)), reduction_db);
    EXPECT_GE(reduction_db, 20.0);
}
