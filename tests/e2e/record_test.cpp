// The real program records a take under Xvfb and a PulseAudio daemon of the test's own, and the
// voice in it lines up with the music as the singer sang it: the song has a click every second, and
// the microphone gets a click of its own at the moment the song's click leaves the speaker (as the
// speaker's monitor shows). In the recorded files the two clicks must then coincide, give or take the
// few milliseconds by which the test missed that moment, which it knows and takes off.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <mutex>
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
constexpr double SONG_SECONDS = 40.0;
constexpr double CLICK_PERIOD_S = 1.0;
constexpr double SONG_CLICK_HZ = 2000.0, MIC_CLICK_HZ = 3000.0;
constexpr std::size_t CLICK_SAMPLES = 384;  // 8 ms
constexpr float MIC_CLICK = 0.4f;
constexpr float BGM = 0.8f;  // the "브금" default

// Each second's click has its own level, so a click says which one it is wherever it is heard:
// 0.20 + 0.01 × (its number mod 16), times "브금" once it is played.
float song_click_amplitude(std::size_t number) {
    return 0.20f + 0.01f * float(number % 16);
}
int song_click_code(float played) {
    return int(std::lround((std::fabs(played) / BGM - 0.20f) / 0.01f));
}
// A quiet tone that keeps the microphone's gate open (its threshold is −55 dB), far below the
// onset threshold.
constexpr double KEEP_OPEN_HZ = 6000.0;
constexpr float KEEP_OPEN = 0.005f;
constexpr float ONSET = 0.1f;
constexpr int MIC_CLICKS = 8;

// A click that starts at full amplitude (cosine phase), so its first sample marks its onset.
float click(std::size_t i, double hz, float amplitude) {
    return i < CLICK_SAMPLES ? amplitude * float(std::cos(2.0 * std::numbers::pi * hz * double(i) / RATE_HZ))
                             : 0.0f;
}

// Indices where |x| first exceeds ONSET after at least 20 ms below it.
std::vector<std::size_t> onsets(const std::vector<float>& x, std::size_t from = 0) {
    std::vector<std::size_t> found;
    std::size_t quiet = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        if (std::fabs(x[i]) > ONSET) {
            if (quiet >= 960) found.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The microphone here never hears the speaker.
        test_support::keep_echo_canceller_off(dir_.path());
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(box_.error().empty()) << box_.error();
        recorder_ = std::make_unique<MonitorRecorder>(box_);
        ASSERT_TRUE(recorder_->wait_until_recording()) << "parec records nothing";
    }
    void TearDown() override {
        program_.reset();
        recorder_.reset();
    }

    test_support::EnvList program_env() const {
        return test_support::sandboxed_program_env(box_, xvfb_.display(), dir_.path(), dir_ / "frames.log");
    }

    std::string xdotool(std::vector<std::string> args) {
        return test_support::xdotool(xvfb_.display(), args);
    }


    // The text of the frame log's latest "<what>" line, or empty.
    std::string logged(const std::string& what) const {
        return test_support::last_logged(dir_ / "frames.log", what).value_or("");
    }

    std::string diagnostics() const {
        return "\nframe log without frames:\n" + test_support::logged_events(dir_ / "frames.log") +
               "stderr:\n" + read_text_file(dir_ / "err.txt");
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    PulseSandbox box_{dir_ / "pulse"};
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<Process> program_;
};

TEST_F(RecordTest, the_voice_lines_up_with_the_music_as_it_was_sung) {
    std::vector<float> song;
    for (std::size_t i = 0; i < std::size_t(SONG_SECONDS * RATE_HZ); ++i) {
        const std::size_t period = std::size_t(CLICK_PERIOD_S * RATE_HZ);
        const float s = click(i % period, SONG_CLICK_HZ, song_click_amplitude(i / period));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(dir_ / "clicks.wav", song, 2, 48000));
    program_ =
        std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY, (dir_ / "clicks.wav").string()},
                                  program_env(), dir_ / "out.txt", dir_ / "err.txt");
    // The song plays: its clicks reach the speaker.
    ASSERT_TRUE(test_support::eventually(
        [&] { return onsets(recorder_->samples(0, recorder_->size())).size() >= 2; }, 60s))
        << "no song heard" << diagnostics();
    const std::string window = [&] {
        std::istringstream ids(xdotool({"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }();
    ASSERT_FALSE(window.empty());

    // The microphone on, the dry voice to a file of its own, then Ctrl+R.
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), window, dir_ / "frames.log", "마이크 스위치"));
    std::this_thread::sleep_for(500ms);   // a frame apart on a loaded machine
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), window, dir_ / "frames.log", "목소리만 따로 저장"));
    std::this_thread::sleep_for(500ms);
    // The microphone's clicks: each one starts in the first chunk the feeder writes at or after
    // its target time; the time that chunk was written is the moment the microphone heard it.
    std::mutex mutex;
    std::vector<SteadyClock::time_point> targets, heard;
    std::optional<std::uint64_t> click_start;
    // The feeder calls the signal until the test body ends, whatever way it ends.
    struct SilenceAtEnd {
        PulseSandbox& box;
        ~SilenceAtEnd() { box.set_signal(nullptr); }
    } silence_at_end{box_};
    box_.set_signal([&](std::uint64_t n) {
        float x = KEEP_OPEN * float(std::sin(2.0 * std::numbers::pi * KEEP_OPEN_HZ * double(n) / RATE_HZ));
        // Called with signal_mutex_ held, once per sample in order, at the chunk's write time.
        std::lock_guard lock(mutex);
        if (!click_start && heard.size() < targets.size() && SteadyClock::now() >= targets[heard.size()]) {
            click_start = n;
            heard.push_back(SteadyClock::now());
        }
        if (click_start) {
            if (n - *click_start < CLICK_SAMPLES)
                x += click(std::size_t(n - *click_start), MIC_CLICK_HZ, MIC_CLICK);
            else
                click_start.reset();
        }
        return x;
    });
    std::this_thread::sleep_for(500ms);  // the voice queue's prefill, the gate opening
    xdotool({"mousemove", "--window", window, "600", "300"});
    // A key can be lost while a loaded machine is slow to draw a frame: press again if nothing came.
    for (int attempt = 0; attempt < 3 && logged("recording") != "on"; ++attempt) {
        xdotool({"keydown", "ctrl+r", "sleep", "0.15", "keyup", "ctrl+r"});
        test_support::eventually([&] { return logged("recording") == "on"; }, 5s);
    }
    ASSERT_EQ(logged("recording"), "on") << diagnostics();

    // Follow the song's clicks on the monitor; aim each microphone click at the next song click.
    std::vector<std::pair<std::size_t, SteadyClock::time_point>> song_clicks;  // monitor index, time
    const std::size_t watch_from = recorder_->size();
    const auto give_up = SteadyClock::now() + 60s;
    while (SteadyClock::now() < give_up) {
        {
            std::lock_guard lock(mutex);
            if (heard.size() >= MIC_CLICKS) break;
        }
        const auto found = onsets(recorder_->samples(0, recorder_->size()), watch_from);
        for (const std::size_t k : found) {
            // A click the sink cut in two (it ran dry in the middle) counts once.
            if (!song_clicks.empty() && k < song_clicks.back().first + std::size_t(0.5 * RATE_HZ)) continue;
            const std::vector<float> around = recorder_->samples(k, k + 200);
            // The song's clicks only (2 kHz: 24 samples a period; the microphone's has 16).
            std::size_t crossings = 0;
            for (std::size_t i = 1; i < around.size(); ++i)
                crossings += (around[i - 1] < 0.0f) != (around[i] < 0.0f);
            if (crossings > 20) continue;
            song_clicks.emplace_back(k, recorder_->time_at(k));
            std::lock_guard lock(mutex);
            if (targets.size() < MIC_CLICKS && heard.size() == targets.size())
                targets.push_back(song_clicks.back().second +
                                  std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(CLICK_PERIOD_S)));
        }
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1500ms);  // the last click's song click and its way to the mixer
    xdotool({"keydown", "ctrl+r", "sleep", "0.15", "keyup", "ctrl+r"});
    ASSERT_TRUE(test_support::eventually([&] { return !logged("take").empty(); }, 20s)) << diagnostics();
    // The song clicks the monitor saw until now.
    for (const std::size_t k : onsets(recorder_->samples(0, recorder_->size()), watch_from)) {
        if (!song_clicks.empty() && k < song_clicks.back().first + std::size_t(0.5 * RATE_HZ)) continue;
        const std::vector<float> around = recorder_->samples(k, k + 200);
        std::size_t crossings = 0;
        for (std::size_t i = 1; i < around.size(); ++i)
            crossings += (around[i - 1] < 0.0f) != (around[i] < 0.0f);
        if (crossings <= 20) song_clicks.emplace_back(k, recorder_->time_at(k));
    }

    const std::filesystem::path take = logged("take");
    std::filesystem::path dry_take = take;
    dry_take.replace_filename(take.stem().string() + " 목소리.flac");
    auto mix = decode_file(take);
    ASSERT_TRUE(mix) << mix.error() << diagnostics();
    auto dry = decode_file(dry_take);
    ASSERT_TRUE(dry) << dry.error() << diagnostics();
    ASSERT_EQ(mix->frames(), dry->frames());
    // The music alone: the mix less the voice (at "목소리" 100 %; the echo of a click has died away
    // by the next one, and nothing here reaches the limiter).
    std::vector<float> music(mix->frames());
    for (std::size_t j = 0; j < music.size(); ++j) music[j] = mix->left[j] - dry->left[j];
    const auto music_onsets = onsets(music);
    const auto voice_onsets = onsets(dry->left);

    // For each microphone click: how late the test was against the song click that left the speaker
    // nearest to it (monitor), and how late the voice is against the music in the files.
    // The microphone goes quiet first: a feed stalled on the test's lock would leave the program's
    // capture waiting for data, and its exit with it.
    box_.set_signal(nullptr);
    std::vector<double> residuals_ms;
    for (const auto& h : heard) {
        const auto nearest = std::min_element(song_clicks.begin(), song_clicks.end(), [&](auto& a, auto& b) {
            return std::chrono::abs(a.second - h) < std::chrono::abs(b.second - h);
        });
        if (nearest == song_clicks.end()) continue;
        const double late_ms = std::chrono::duration<double, std::milli>(h - nearest->second).count();
        const int code = song_click_code(recorder_->samples(nearest->first, nearest->first + 1).at(0));
        // The monitor's time line must hold around this click: no audio lost or silence inserted
        // within half a second of it (a loaded machine makes the sink run dry and parec drop reads).
        const std::size_t k = nearest->first;
        const double span_s =
            std::chrono::duration<double>(recorder_->time_at(k + 24000) - recorder_->time_at(k - 24000))
                .count();
        if (std::abs(span_s - 1.0) > 0.001) {
            std::printf("click %d at %+.2f ms: the monitor's time line broke near it (%.4f s), left out\n",
                        code, late_ms, span_s);
            continue;
        }
        // The feeder answers a heard click within a millisecond or two; a click that seems answered
        // much earlier or later was placed wrongly on the monitor's time line (its position comes in
        // steps), so it would measure the test rather than the program.
        if (std::abs(late_ms) > 5.0) {
            std::printf("click %d at %+.2f ms: the test's own timing is off, left out\n", code, late_ms);
            continue;
        }
        // In the files: the voice click next to the music click with the same level.
        std::optional<double> file_ms;
        for (const std::size_t v : voice_onsets) {
            const auto m = std::min_element(music_onsets.begin(), music_onsets.end(), [&](auto a, auto b) {
                return std::abs(double(a) - double(v)) < std::abs(double(b) - double(v));
            });
            if (m != music_onsets.end() && song_click_code(music[*m]) == code)
                file_ms = (double(v) - double(*m)) * 1000.0 / RATE_HZ;
        }
        if (!file_ms) {
            std::printf("click %d at %+.2f ms: not in the take\n", code, late_ms);
            continue;
        }
        residuals_ms.push_back(*file_ms - late_ms);
        std::printf("click %d: test late %+.2f ms, voice in the file %+.2f ms, residual %+.2f ms\n", code,
                    late_ms, *file_ms, *file_ms - late_ms);
    }
    ASSERT_GE(residuals_ms.size(), 3u) << "too few clicks measured" << diagnostics();
    std::sort(residuals_ms.begin(), residuals_ms.end());
    const double median = residuals_ms[residuals_ms.size() / 2];
    std::printf("alignment: median residual %+.2f ms over %zu clicks (from %+.2f to %+.2f ms)\n", median,
                residuals_ms.size(), residuals_ms.front(), residuals_ms.back());
    EXPECT_LE(std::abs(median), 5.0);
    // A single click also carries the test's own timing error (the feeder writes in chunks, the
    // monitor reports its position in steps): a few milliseconds either way.
    for (const double r : residuals_ms) EXPECT_LE(std::abs(r), 10.0) << "one click far off";

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_for(10s), std::optional<int>(0)) << diagnostics();
}

}  // namespace
