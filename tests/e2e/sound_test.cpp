// The real program's sound under Xvfb and a PulseAudio daemon of the test's own: the song plays, the
// microphone comes out mixed with it and with its echo at the set delay, Space silences the music at
// once, and a change of output device keeps the song's position.
//
// The song is a slow chirp (200 Hz rising by 10 Hz per second), so the frequency heard at any moment
// says which second of the song is playing: positions are read from the recording itself.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/signal.h"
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
constexpr double CHIRP_START_HZ = 200.0;
constexpr double CHIRP_HZ_PER_S = 10.0;  // stays below 600 Hz, well apart from the 1 kHz microphone tone
constexpr float SONG_AMPLITUDE = 0.3f;
constexpr float HEARD_SONG_RMS = 0.8f * SONG_AMPLITUDE / float(std::numbers::sqrt2);  // "브금" 80 %
constexpr std::size_t POSITION_WINDOW = 14400;                                        // 0.3 s
constexpr double MIC_TONE_HZ = 1000.0;
constexpr float MIC_AMPLITUDE = 0.3f;
constexpr std::uint64_t BURST_SAMPLES = 1920;  // 40 ms
constexpr std::uint64_t BURST_PERIOD = 38400;  // 800 ms: the echoes of one burst die out before the next
constexpr int BURSTS = 9;
constexpr double ECHO_INTERVAL_MS = 180.0;  // the "에코 간격" default

std::size_t samples_of(double seconds) {
    return static_cast<std::size_t>(seconds * RATE_HZ);
}

// Song position (seconds) at the middle of a window of the program's output, from the chirp's
// frequency there (the median of its periods, so that the voice or a lost sample does not bend it).
double position_at_middle(const std::vector<float>& x, std::size_t from, std::size_t n) {
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < from + n; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
    if (crossings.size() < 3) return -100.0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    const double f = RATE_HZ / periods[periods.size() / 2];
    return (f - CHIRP_START_HZ) / CHIRP_HZ_PER_S;
}

// The program's own output: the recording without the sink's silence. When the program's stream
// runs dry (often, on a loaded machine) the null sink renders exact zeros, then plays the late audio,
// though not always all of it (and, rewinding, now and then a few milliseconds twice); the program
// itself never writes an exact zero while it runs (its echo line adds 1e-20 to every sample). So a
// stretch of the program's output lasted about as long as its samples here, at most as long as its
// span in the recording. at[i] is y[i]'s recording index.
struct ProgramOutput {
    std::vector<float> y;
    std::vector<std::size_t> at;
    std::size_t dropped = 0;  // zeros left out after the program's output started
};

ProgramOutput program_output(const std::vector<float>& x) {
    ProgramOutput out;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] != 0.0f) {
            out.y.push_back(x[k]);
            out.at.push_back(k);
        } else if (!out.y.empty()) {
            ++out.dropped;
        }
    }
    return out;
}

// The first index of out.y at or after recording index k.
std::size_t output_index(const ProgramOutput& out, std::size_t k) {
    return std::size_t(std::lower_bound(out.at.begin(), out.at.end(), k) - out.at.begin());
}

// Amplitude of the component at f_hz in x[from, from + n), Hann window.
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

double rms_of(const std::vector<float>& x, std::size_t from, std::size_t n) {
    return test_support::rms(x.data() + from, n);
}

class SoundTest : public ::testing::Test {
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
        program_.reset();  // before the daemon and the microphone feed go
        if (const char* keep = std::getenv("TUNEVOX_TEST_RECORDING"); keep && *keep && recorder_) {
            const auto x = recorder_->samples(0, recorder_->size());
            std::ofstream(keep, std::ios::binary)
                .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
        }
        recorder_.reset();
    }

    test_support::EnvList program_env() const {
        return test_support::sandboxed_program_env(box_, xvfb_.display(), dir_.path(), dir_ / "frames.log");
    }

    std::string xdotool(std::vector<std::string> args) {
        return test_support::xdotool(xvfb_.display(), args);
    }


    ProgramOutput output() const { return program_output(recorder_->samples(0, recorder_->size())); }

    // True once the program's last 0.3 s of output hold the song at about its level.
    bool song_heard() const {
        const auto out = program_output(recorder_->last(4 * POSITION_WINDOW));
        return out.y.size() >= POSITION_WINDOW &&
               rms_of(out.y, out.y.size() - POSITION_WINDOW, POSITION_WINDOW) > 0.7 * HEARD_SONG_RMS;
    }

    // Song position at the end of the program's output so far, that end's index in the output
    // and in the recording.
    struct Position {
        double s = -100.0;
        std::size_t output_end = 0, recording_end = 0;
    };
    Position position_now() const {
        const auto out = output();
        if (out.y.size() < POSITION_WINDOW) return {};
        return {position_at_middle(out.y, out.y.size() - POSITION_WINDOW, POSITION_WINDOW) + 0.15,
                out.y.size(), out.at.back() + 1};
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

TEST_F(SoundTest, plays_mixes_the_echoed_microphone_pauses_at_once_and_keeps_the_position_on_a_new_device) {
    std::vector<float> song;
    song.reserve(samples_of(SONG_SECONDS) * 2);
    for (std::size_t i = 0; i < samples_of(SONG_SECONDS); ++i) {
        const double t = double(i) / RATE_HZ;
        const double phase = 2.0 * std::numbers::pi * (CHIRP_START_HZ * t + 0.5 * CHIRP_HZ_PER_S * t * t);
        const float s = SONG_AMPLITUDE * float(std::sin(phase));
        song.push_back(s);
        song.push_back(s);
    }
    ASSERT_TRUE(test_support::write_wav(dir_ / "chirp.wav", song, 2, 48000));
    program_ =
        std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY, (dir_ / "chirp.wav").string()},
                                  program_env(), dir_ / "out.txt", dir_ / "err.txt");

    // 1. The song plays: its tone is in the recording at its level, and the position heard moves on
    //    as fast as the program's output.
    ASSERT_TRUE(test_support::eventually([&] { return song_heard(); }, 40s))
        << "no song heard" << diagnostics();
    const Position first = position_now();
    std::this_thread::sleep_for(2s);
    {
        const Position second = position_now();
        const double output_s = double(second.output_end - first.output_end) / RATE_HZ;
        const double span_s = double(second.recording_end - first.recording_end) / RATE_HZ;
        const double moved_s = second.s - first.s;
        std::printf("play: position %.3f s, then %.3f s; output between %.3f s, recording %.3f s\n", first.s,
                    second.s, output_s, span_s);
        EXPECT_GT(first.s, 0.0);
        EXPECT_LT(first.s, 30.0);
        // The song moves on as fast as the program's output, give or take what the sink played twice
        // (no more than its silence, span − output). 0.1 s: the two readings of the chirp are good
        // to about 0.01 s each, and PulseAudio may rewrite or drop up to a few 10.7 ms device
        // buffers around a late write without leaving silence (seen: 52 ms on a loaded machine).
        // A wrong playback speed or a jump is still caught: 10 % slow is 0.2 s over these 2 s.
        EXPECT_GT(moved_s, output_s - (span_s - output_s) - 0.1) << "the song plays too slowly";
        EXPECT_LT(moved_s, span_s + 0.1) << "the song plays too fast";
        const auto out = output();
        EXPECT_NEAR(rms_of(out.y, out.y.size() - POSITION_WINDOW, POSITION_WINDOW), HEARD_SONG_RMS,
                    0.15 * HEARD_SONG_RMS);  // the song's level times "브금"; 15 % for the processing
    }

    const std::string window = [&] {
        std::istringstream ids(xdotool({"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }();
    ASSERT_FALSE(window.empty()) << "no window found";

    // 2. Space pauses: the music stops in one step (no fade, no draining queue), soon after the key;
    //    a second Space resumes exactly where it stopped.
    // Held for 150 ms like a finger does: press and release in one frame would be lost (the frame
    // loop reads every queued event before the frame, and a key already up again is no press), and
    // held past ImGui's 275 ms repeat delay it would toggle twice.
    const std::vector<std::string> tap_space = {"keydown", "space", "sleep", "0.15", "keyup", "space"};
    xdotool({"mousemove", "--window", window, "600", "400"});
    const auto key_time = SteadyClock::now();
    xdotool(tap_space);
    // The start of the first half second of silence after the key; the recording may lag behind,
    // so look again until then.
    const std::size_t search_from = recorder_->index_at(key_time - 50ms);
    std::size_t cut = 0;  // in the program's output
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto out = output();
            std::size_t run = 0;
            for (std::size_t j = output_index(out, search_from); j < out.y.size(); ++j) {
                if ((run = std::fabs(out.y[j]) < 1e-3f ? run + 1 : 0) == samples_of(0.5)) {
                    cut = j + 1 - run;
                    return true;
                }
            }
            return false;
        },
        5s))
        << "the music did not stop after Space" << diagnostics();
    double position_at_cut = 0.0;
    {
        const auto out = output();
        ASSERT_GT(cut, POSITION_WINDOW);
        // Full level in the 10 ms before the silence: the mixer outputs silence from its next device
        // buffer on, without a fade-out.
        EXPECT_GT(rms_of(out.y, cut - 480, 480), 0.7 * HEARD_SONG_RMS);
        const double delay_ms =
            std::chrono::duration<double, std::milli>(recorder_->time_at(out.at[cut]) - key_time).count();
        std::printf("pause: Space to silence %.1f ms\n", delay_ms);
        // 400 ms: starting xdotool and delivering the key (tens of ms on a loaded machine), up to one
        // 33 ms wait of the frame loop plus a frame that may take a few hundred ms on a loaded
        // machine, one 5 ms device buffer and PulseAudio's stream buffer (tens of ms). A pause that
        // the worker applied instead of the mixer would add the whole music queue (85 ms) on top.
        EXPECT_GT(delay_ms, 0.0);
        EXPECT_LT(delay_ms, 400.0) << "Space silenced the music only after " << delay_ms << " ms";
        position_at_cut = position_at_middle(out.y, cut - POSITION_WINDOW, POSITION_WINDOW) + 0.15;
        // Nothing but the silent voice path plays while paused.
        float loudest = 0.0f;
        for (std::size_t j = cut; j < out.y.size(); ++j) loudest = std::max(loudest, std::fabs(out.y[j]));
        EXPECT_LT(loudest, 1e-3f);
    }
    xdotool(tap_space);
    ASSERT_TRUE(test_support::eventually([&] { return song_heard(); }, 5s))
        << "Space did not resume" << diagnostics();
    {
        std::size_t resumed = cut;
        ProgramOutput out;
        ASSERT_TRUE(test_support::eventually(
            [&] {
                out = output();
                resumed = cut;
                while (resumed < out.y.size() && std::fabs(out.y[resumed]) < 0.05f) ++resumed;
                return resumed + samples_of(0.05) + POSITION_WINDOW < out.y.size();
            },
            5s));
        const double position_at_resume =
            position_at_middle(out.y, resumed + samples_of(0.05), POSITION_WINDOW) - 0.05 - 0.15;
        // Audio the sink dropped (or, rewinding after an underrun, played twice) around the two
        // readings makes the song seem to skip by up to the sink's silence there.
        const auto silence_s = [&](std::size_t j, std::size_t before, std::size_t after) {
            const std::size_t a = out.at[j - std::min(j, before)],
                              b = out.at[std::min(j + after, out.at.size() - 1)];
            return double((b - a) - (std::min(j + after, out.at.size() - 1) - (j - std::min(j, before)))) /
                   RATE_HZ;
        };
        const double lost_s = silence_s(cut, POSITION_WINDOW, samples_of(0.05)) +
                              silence_s(resumed, samples_of(0.05), POSITION_WINDOW + samples_of(0.05));
        std::printf(
            "pause: position %.3f s at the cut, %.3f s at the resumption (sink silence nearby %.3f s)\n",
            position_at_cut, position_at_resume, lost_s);
        // The queued music resumes where it stopped. 0.03 s: the two readings of the chirp (0.01 s
        // each) and the part of the first period below the 0.05 threshold.
        EXPECT_NEAR(position_at_resume, position_at_cut, 0.03 + lost_s);
    }

    // 3. The microphone, switched on, comes out mixed with the song, with one echo after the default
    //    "에코 간격" at about the default "에코" amount.
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), window, dir_ / "frames.log", "마이크 스위치"));
    std::this_thread::sleep_for(500ms);   // the voice queue's prefill
    const std::uint64_t first_burst = box_.fed_samples() + 4800;
    const auto bursts_time = SteadyClock::now();
    box_.set_signal([first_burst](std::uint64_t n) {
        if (n < first_burst) return 0.0f;
        const std::uint64_t since = n - first_burst;
        if (since >= BURSTS * BURST_PERIOD || since % BURST_PERIOD >= BURST_SAMPLES) return 0.0f;
        return MIC_AMPLITUDE *
               float(std::sin(2.0 * std::numbers::pi * MIC_TONE_HZ * double(since) / RATE_HZ));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 800 * BURSTS));
    box_.set_signal(nullptr);
    {
        const std::size_t from_k = recorder_->index_at(bursts_time - 200ms);
        ProgramOutput out;
        std::size_t from = 0, until = 0;
        ASSERT_TRUE(test_support::eventually(
            [&] {
                out = output();
                from = output_index(out, from_k);
                until = from + samples_of(0.3 + 0.8 * BURSTS + 0.4);
                return out.y.size() >= until;
            },
            10s));
        const std::vector<float>& y = out.y;
        // 1 kHz envelope every quarter millisecond over 10 ms windows: the song (below 600 Hz, four
        // bins away) leaks less than 0.001 into it.
        constexpr std::size_t HOP = 12, WIN = 480;
        std::vector<double> env;
        for (std::size_t j = from; j + WIN <= until; j += HOP)
            env.push_back(amplitude_at(y, j, WIN, MIC_TONE_HZ));
        const auto hops = [](double ms) { return std::size_t(ms * RATE_HZ / 1000.0 / HOP); };
        const auto hop_ms = [](double h) { return h * HOP * 1000.0 / RATE_HZ; };
        // Where env first reaches level in [a, b), linearly interpolated, in hops (−1: never).
        const auto rise = [&](std::size_t a, std::size_t b, double level) -> double {
            for (std::size_t j = std::max<std::size_t>(a, 1); j < std::min(b, env.size()); ++j)
                if (env[j] >= level) return double(j - 1) + (level - env[j - 1]) / (env[j] - env[j - 1]);
            return -1.0;
        };
        std::vector<double> clean_delays_ms, other_delays_ms, direct_peaks, echo_ratios, song_amplitudes;
        int bursts_found = 0;
        for (std::size_t j = 0; j < env.size(); ++j) {
            if (env[j] < 0.5 * MIC_AMPLITUDE) continue;
            // A direct burst: its peak and half-level onset, then the echo's around the set interval.
            ++bursts_found;
            SCOPED_TRACE("burst " + std::to_string(bursts_found));
            const std::size_t burst_end = std::min(j + hops(60.0), env.size());
            const double direct_peak =
                *std::max_element(env.begin() + std::ptrdiff_t(j), env.begin() + std::ptrdiff_t(burst_end));
            const double direct_onset = rise(j - std::min(j, hops(20.0)), burst_end, 0.5 * direct_peak);
            const std::size_t echo_from = std::size_t(direct_onset) + hops(100.0);
            const std::size_t echo_to = std::size_t(direct_onset) + hops(280.0);
            if (echo_to >= env.size()) break;
            const double echo_peak = *std::max_element(env.begin() + std::ptrdiff_t(echo_from),
                                                       env.begin() + std::ptrdiff_t(echo_to));
            const double echo_onset = rise(echo_from, echo_to, 0.5 * echo_peak);
            direct_peaks.push_back(direct_peak);
            echo_ratios.push_back(echo_peak / direct_peak);
            // Mixed: within the burst the song's tone is there too.
            double song_amplitude = 0.0;
            const std::size_t mid = from + std::size_t(direct_onset) * HOP + samples_of(0.005);
            for (double f = 190.0; f <= 610.0; f += 5.0)
                song_amplitude = std::max(song_amplitude, amplitude_at(y, mid, 1440, f));
            song_amplitudes.push_back(song_amplitude);
            if (echo_onset > 0.0) {
                // Clean when the sink played no silence from 20 ms before the burst to 20 ms after
                // its echo's onset: there the recording is the program's output, sample for sample.
                const std::size_t first = from + std::size_t(direct_onset) * HOP - samples_of(0.02);
                const std::size_t last = from + std::size_t(echo_onset) * HOP + samples_of(0.02);
                const bool clean = last < out.at.size() && out.at[last] - out.at[first] == last - first;
                (clean ? clean_delays_ms : other_delays_ms).push_back(hop_ms(echo_onset - direct_onset));
            }
            j = burst_end + hops(300.0);
        }
        // One burst may fall before the voice queue's prefill or be cut by a late input buffer.
        EXPECT_GE(bursts_found, BURSTS - 1) << diagnostics();
        ASSERT_GE(clean_delays_ms.size() + other_delays_ms.size(), 3u) << "too few echoes" << diagnostics();
        // Levels as medians over the bursts: on a loaded machine a burst now and then reaches the
        // mixer cut short (a late input buffer, the voice queue's prefill after an underrun).
        const auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        std::printf("voice: level %.3f, echo %.3f of it, song under it %.3f (medians)\n",
                    median(direct_peaks), median(echo_ratios), median(song_amplitudes));
        // The voice at "목소리" 100 %: the fed amplitude; 20 % for the low cut, the gate's attack on a
        // 40 ms burst and the window's estimate.
        EXPECT_NEAR(median(direct_peaks), MIC_AMPLITUDE, 0.2 * MIC_AMPLITUDE);
        // "에코" 30 % of the voice; the echo's low-pass keeps 98 % at 1 kHz. 0.05 for the estimate.
        EXPECT_NEAR(median(echo_ratios), 0.3, 0.05);
        // The song under the voice at its own level, "브금" 80 % of 0.3; 20 % for a 30 ms estimate.
        EXPECT_NEAR(median(song_amplitudes), 0.8 * SONG_AMPLITUDE, 0.2 * 0.8 * SONG_AMPLITUDE);
        std::printf("echo: delays of %zu clean bursts:", clean_delays_ms.size());
        for (const double d : clean_delays_ms) std::printf(" %.2f", d);
        std::printf(" ms; of %zu bursts with underruns nearby:", other_delays_ms.size());
        for (const double d : other_delays_ms) std::printf(" %.2f", d);
        std::printf(" ms\n");
        if (!clean_delays_ms.empty()) {
            // 1 ms: both onsets are read the same way from the same window, so their bias cancels;
            // the echo's low-pass delays it by about one sample (0.02 ms).
            EXPECT_NEAR(median(clean_delays_ms), ECHO_INTERVAL_MS, 1.0);
        } else {
            // Every burst had underruns nearby (a load of 7 on two cores does that now and then):
            // the sink's silence and the audio it dropped or played twice move each echo by a few
            // ms either way. 6 ms: the worst median seen so, seven bursts at 15 % sink silence.
            EXPECT_NEAR(median(other_delays_ms), ECHO_INTERVAL_MS, 6.0);
        }
    }

    // 4. Another output device by name: the engine restarts (a new playback stream) and the song
    //    goes on from where it was, not from its start.
    std::this_thread::sleep_for(1s);  // the echo's tail dies away
    const auto streams_before = box_.sink_inputs();
    ASSERT_FALSE(streams_before.empty());
    const Position before = position_now();
    // The "출력" combo box, then the sink's name in its list.
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), window, dir_ / "frames.log", "출력 장치"));
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), window, dir_ / "frames.log",
                                           std::string("출력 장치: ") + PulseSandbox::SINK_DESCRIPTION));
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto now = box_.sink_inputs();
            return !now.empty() && std::none_of(now.begin(), now.end(), [&](int id) {
                return std::find(streams_before.begin(), streams_before.end(), id) != streams_before.end();
            });
        },
        10s))
        << "the engine did not restart on the new device" << diagnostics();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(test_support::eventually([&] { return song_heard(); }, 5s))
        << "no song after the change" << diagnostics();
    {
        const Position after = position_now();
        const double output_s = double(after.output_end - before.output_end) / RATE_HZ;
        const double span_s = double(after.recording_end - before.recording_end) / RATE_HZ;
        std::printf(
            "device change: position %.3f s before, %.3f s after; output between %.3f s, recording %.3f s\n",
            before.s, after.s, output_s, span_s);
        // The new engine starts where the old worker had got to, at most one music queue (85 ms)
        // ahead of what was heard, so the song moves on by the output in between plus up to that
        // queue, less what the sink played twice (no more than its silence). 0.05 s for the readings.
        // Tolerances as for the first reading (0.1 s for PulseAudio's rewrites and drops).
        EXPECT_GT(after.s, before.s + output_s - (span_s - output_s) - 0.1) << "the position went back";
        EXPECT_LT(after.s, before.s + span_s + 0.085 + 0.1) << "the position jumped ahead";
    }

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_for(10s), std::optional<int>(0)) << diagnostics();
    const std::string errors = read_text_file(dir_ / "err.txt");
    EXPECT_EQ(errors.find("출력 오류"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("마이크 오류"), std::string::npos) << errors;
    const auto out = output();
    std::printf("sink silence while the program ran dry: %.1f ms over %.1f s\n",
                out.dropped * 1000.0 / RATE_HZ, double(out.y.size()) / RATE_HZ);
}

}  // namespace
