// Microphone → speaker latency through PulseAudio, end to end, with the suppressor off (and, beside
// it, with the suppressor on: its lag).
//
// The program starts the tests' PulseAudio daemon (tests/support/pulse_sandbox.h: a null sink and a
// pipe source at 48 kHz, in a temporary runtime folder, the pipe fed in 1 ms chunks on a fixed
// clock), records the null sink's monitor with parec and puts single-sample impulses into the
// feed. The time from writing an impulse into the pipe to its arrival in the recording is the
// latency. It measures our engine (start_engine with the microphone on, gate off, no suppressor) and,
// side by side in the same run, a plain capture → playback loop with the same device buffers. The
// argument is the buffer size in frames at 48 kHz for both directions; 0 runs the program's own sizes.
//
// The recording's time line comes from parec's own reads (MonitorRecorder::time_at): a sample
// existed no later than the read that delivered it, so the earliest (read time − samples delivered
// after it / rate) over nearby reads says when it was rendered. The null sink renders ahead of real
// time by its configured latency, which a real device would add as its playback buffer; that figure
// is reported next to the measured one (sink_latency_ms) and is part of "latency_total_ms".
//
// The BM_pw_* figures come from a PipeWire session of the program's own
// (tests/support/pipewire_sandbox.h: pipewire, wireplumber and pipewire-pulse with a null sink and a
// virtual microphone node, in a temporary runtime folder). A probe node plays impulses into the
// microphone node and hears the sink's monitor in the same process callback, so latencies are
// counted in samples of the graph's own clock. Side by side, at each quantum (argument): the direct
// link from the microphone node to the sink (the graph's floor: one cycle), the engine's duplex
// node (the quantum it asks for; the graph runs at it), the engine's SDL path through
// pipewire-pulse and a plain SDL loop (the graph forced to the quantum), and gaps in a steady tone
// through the duplex node (second argument: seconds; the 60 s run is the default setting's).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/audio_devices.h"
#include "platform/pipewire_audio.h"
#include "rt/audio_rings.h"
#include "support/pipewire_sandbox.h"
#include "support/pulse_sandbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RATE_HZ = 48000;
constexpr int FEED_CHUNK_FRAMES = 48;  // 1 ms per pipe write
constexpr float IMPULSE = 0.9f;
constexpr float DETECT_THRESHOLD = 0.3f;  // well above any ringing of the low cut, below the impulse
constexpr int IMPULSES = 12;
// Longer than any latency expected, and no multiple of the suppressor's 10 ms frame, so that the
// impulses fall at every place in a frame (each place waits differently for its frame to fill).
constexpr auto IMPULSE_SPACING = std::chrono::milliseconds(253);
constexpr auto WARM_UP = std::chrono::milliseconds(1500);         // prefill, gate and gain ramps

double seconds_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double>(t - origin).count();
}

// The tests' PulseAudio daemon (tests/support/pulse_sandbox.h) in a temporary folder of its own,
// with this process pointed at it, plus the impulses fed into its pipe source.
class Sandbox {
  public:
    Sandbox() : dir_(make_dir()), box_(dir_) {
        for (const auto& [name, value] : box_.env()) setenv(name.c_str(), value.c_str(), 1);
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string& error() const { return box_.error(); }
    const test_support::PulseSandbox& box() const { return box_; }

    // Puts an impulse at the start of a chunk a little ahead of the feeder; returns when the chunk
    // has gone into the pipe (within the 0.1 ms of this poll).
    Clock::time_point impulse() {
        const std::uint64_t at = box_.fed_samples() + 2 * FEED_CHUNK_FRAMES;
        box_.set_signal([at](std::uint64_t n) { return n == at ? IMPULSE : 0.0f; });
        while (box_.fed_samples() <= at) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return Clock::now();
    }

    // Configured latency of the null sink right now, in ms (0 when pactl cannot tell).
    double sink_latency_ms() const {
        const auto out =
            test_support::run_program({"pactl", "list", "sinks"}, box_.env(), std::chrono::seconds(10));
        std::smatch m;
        if (out && std::regex_search(out->second, m, std::regex(R"(configured (\d+) usec)")))
            return std::stod(m[1]) / 1000.0;
        return 0.0;
    }

  private:
    static fs::path make_dir() {
        char tmpl[] = "/tmp/tunevox-latency-XXXXXX";
        const char* made = mkdtemp(tmpl);
        return made ? fs::path(made) : fs::path("/tmp/tunevox-latency");
    }

    fs::path dir_;
    test_support::PulseSandbox box_;
};

Sandbox& sandbox() {
    static Sandbox box;
    return box;
}

using test_support::MonitorRecorder;

struct Figures {
    std::vector<double> latencies_ms;
    double sink_ms = 0.0;
};

// Impulses into the pipe while `running` plays; each one's delay to the monitor recording.
Figures measure() {
    Sandbox& box = sandbox();
    MonitorRecorder recorder(box.box());
    Figures figures;
    if (!recorder.wait_until_recording()) return figures;
    std::this_thread::sleep_for(WARM_UP);
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < IMPULSES; ++i) {
        sent.push_back(box.impulse());
        std::this_thread::sleep_for(IMPULSE_SPACING);
    }
    figures.sink_ms = box.sink_latency_ms();
    recorder.stop();
    // Every impulse in the recording (onsets at least 100 ms apart), then for each one sent the
    // first that was rendered after it, within 200 ms.
    const std::vector<float> x = recorder.samples(0, recorder.size());
    std::vector<Clock::time_point> heard;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (std::fabs(x[k]) > DETECT_THRESHOLD) {
            heard.push_back(recorder.time_at(k));
            k += RATE_HZ / 10;
        }
    }
    for (const auto t : sent) {
        for (const auto h : heard) {
            const double ms = seconds_since(t, h) * 1000.0;
            if (ms > -1.0 && ms < 200.0) {
                figures.latencies_ms.push_back(ms);
                break;
            }
        }
    }
    return figures;
}

void report(benchmark::State& state, Figures figures) {
    auto& v = figures.latencies_ms;
    state.counters["impulses_found"] = double(v.size());
    if (v.empty()) {
        state.SkipWithError("no impulse came through");
        return;
    }
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    state.counters["latency_median_ms"] = median;
    state.counters["latency_min_ms"] = v.front();
    state.counters["latency_max_ms"] = v.back();
    state.counters["sink_latency_ms"] = figures.sink_ms;
    state.counters["latency_total_ms"] = median + figures.sink_ms;
}

// The engine as the program runs it: microphone on, gate off, no echo, the suppressor at `denoise`.
void engine_mic_to_speaker(benchmark::State& state, float denoise) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        auto shared = make_engine_shared();
        shared->mic_on.store(true);
        shared->gate_db.store(-80.0f);
        shared->denoise.store(denoise);
        shared->echo_level.store(0.0f);
        auto engine = start_engine(sdl_audio_facility(), shared, std::nullopt, std::nullopt);
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        if ((*engine)->mic_warning()) {
            state.SkipWithError((*engine)->mic_warning()->c_str());
            return;
        }
        report(state, measure());
    }
}

void BM_engine_mic_to_speaker(benchmark::State& state) {
    engine_mic_to_speaker(state, 0.0f);
}

// "AI 소음제거" at 50 %: the suppressor's lag on top, side by side with the figure above. Half of the
// impulse comes through the dry share, well above the detection threshold whatever the network
// makes of it.
void BM_engine_mic_to_speaker_suppressor(benchmark::State& state) {
    engine_mic_to_speaker(state, 0.5f);
}

// The shortest path the device layer allows: capture callback → ring → playback callback, with
// the same buffers, no prefill, and the queue cut back to one buffer whenever it holds more than two
// (without that, every scheduling hiccup on a loaded machine would add to the delay for good).
// The streams of a plain loop on SDL's default devices; empty when they did not start.
struct PlainLoop {
    std::unique_ptr<AudioStream> out, in;
};
std::optional<PlainLoop> start_plain_loop(std::string& error) {
    AudioDeviceFacility& facility = sdl_audio_facility();
    auto in_dev = facility.default_device(StreamDirection::Input);
    auto out_dev = facility.default_device(StreamDirection::Output);
    if (!in_dev || !out_dev) {
        error = "no default devices";
        return std::nullopt;
    }
    auto in_cfg = facility.default_config(*in_dev, StreamDirection::Input);
    auto out_cfg = facility.default_config(*out_dev, StreamDirection::Output);
    if (!in_cfg || !out_cfg || in_cfg->rate_hz != out_cfg->rate_hz) {
        error = "devices differ in rate";
        return std::nullopt;
    }
    auto [producer, consumer] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    const unsigned in_ch = in_cfg->channels, out_ch = out_cfg->channels;
    auto shared_producer = std::make_shared<VoiceProducer>(std::move(producer));
    auto shared_consumer = std::make_shared<VoiceConsumer>(std::move(consumer));
    auto out = facility.build_output_stream(
        *out_dev, *out_cfg,
        [shared_consumer, out_ch](std::span<float> buf) {
            const std::size_t frames = buf.size() / out_ch;
            if (shared_consumer->queued() > 2 * frames)
                shared_consumer->discard(shared_consumer->queued() - frames);
            for (std::size_t i = 0; i + out_ch <= buf.size(); i += out_ch) {
                const float v = shared_consumer->pop().value_or(0.0f);
                for (unsigned c = 0; c < out_ch; ++c) buf[i + c] = v;
            }
        },
        [](const std::string& e) { std::fprintf(stderr, "plain loop output: %s\n", e.c_str()); });
    auto in = facility.build_input_stream(
        *in_dev, *in_cfg,
        [shared_producer, in_ch](std::span<const float> buf) {
            for (std::size_t i = 0; i + in_ch <= buf.size(); i += in_ch) shared_producer->push(buf[i]);
        },
        [](const std::string& e) { std::fprintf(stderr, "plain loop input: %s\n", e.c_str()); });
    if (!out || !in || !(*out)->start() || !(*in)->start()) {
        error = "plain loop streams did not start";
        return std::nullopt;
    }
    return PlainLoop{std::move(*out), std::move(*in)};
}

// The shortest path the device layer allows: capture callback → ring → playback callback, with
// the same buffers, no prefill, and the queue cut back to one buffer whenever it holds more than two
// (without that, every scheduling hiccup on a loaded machine would add to the delay for good).
void BM_plain_loop(benchmark::State& state) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        std::string error;
        auto loop = start_plain_loop(error);
        if (!loop) {
            state.SkipWithError(error.c_str());
            return;
        }
        report(state, measure());
    }
}

// Gaps in a steady 1 kHz tone played through an output stream: the underruns of a buffer size.
void BM_output_underruns(benchmark::State& state) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        AudioDeviceFacility& facility = sdl_audio_facility();
        auto dev = facility.default_device(StreamDirection::Output);
        auto cfg =
            dev ? facility.default_config(*dev, StreamDirection::Output) : tl::unexpected(std::string("-"));
        if (!cfg) {
            state.SkipWithError("no output device");
            return;
        }
        const unsigned ch = cfg->channels;
        const double step = 2.0 * M_PI * 1000.0 / cfg->rate_hz;
        auto phase = std::make_shared<double>(0.0);
        auto out = facility.build_output_stream(
            *dev, *cfg,
            [phase, ch, step](std::span<float> buf) {
                for (std::size_t i = 0; i + ch <= buf.size(); i += ch) {
                    const float v = 0.5f * float(std::sin(*phase));
                    *phase += step;
                    for (unsigned c = 0; c < ch; ++c) buf[i + c] = v;
                }
            },
            [](const std::string&) {});
        MonitorRecorder recorder(sandbox().box());
        if (!out || !(*out)->start() || !recorder.wait_until_recording()) {
            state.SkipWithError("tone did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        recorder.stop();
        out->reset();
        // Skip the first second (the stream starting); a gap is 16 or more samples near zero,
        // which a 1 kHz tone at 0.5 never shows (it stays below 0.01 for under a sample).
        const std::vector<float> x = recorder.samples(0, recorder.size());
        int gaps = 0;
        std::size_t gap_samples = 0, run = 0;
        for (std::size_t k = RATE_HZ; k < x.size(); ++k) {
            if (std::fabs(x[k]) < 0.01f) {
                if (++run == 16) ++gaps;
            } else {
                if (run >= 16) gap_samples += run;
                run = 0;
            }
        }
        state.counters["gaps"] = gaps;
        state.counters["gap_ms"] = gap_samples * 1000.0 / RATE_HZ;
        state.counters["seconds"] = x.size() > RATE_HZ ? double(x.size() - RATE_HZ) / RATE_HZ : 0.0;
    }
}

BENCHMARK(BM_output_underruns)
    ->Arg(0)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_loop)->Arg(0)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_mic_to_speaker)
    ->Arg(0)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_mic_to_speaker_suppressor)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- PipeWire ----------------------------------------------------------------------------------

// The PipeWire session for the whole run (the audio layer's connection lives as long as the
// process), made on first use with this process pointed at it.
class PwSandbox {
  public:
    PwSandbox() : dir_(make_dir()) {
        // The PulseAudio sandbox's variables must not leak into this session's clients.
        box_ = std::make_unique<test_support::PipewireSandbox>(dir_);
        point_here();
    }
    ~PwSandbox() {
        probe_.reset();
        box_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void point_here() {
        for (const auto& [name, value] : box_->env()) setenv(name.c_str(), value.c_str(), 1);
    }
    const std::string& error() const { return box_->error(); }
    test_support::PipewireSandbox& box() { return *box_; }
    test_support::GraphProbe& probe() {
        if (!probe_) probe_ = std::make_unique<test_support::GraphProbe>(*box_);
        return *probe_;
    }
    // clock.force-quantum: 0 lets the nodes' requests decide.
    void force_quantum(unsigned frames) {
        test_support::run_program(
            {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
            box_->env(), std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool link(bool on) {
        std::vector<std::string> args = {"pw-link"};
        if (!on) args.push_back("-d");
        args.push_back(std::string(test_support::PipewireSandbox::MIC_NAME) + ":capture_MONO");
        args.push_back(std::string(test_support::PipewireSandbox::SINK_NAME) + ":playback_FL");
        const auto r = test_support::run_program(args, box_->env(), std::chrono::seconds(5));
        return r && r->first == 0;
    }

  private:
    static fs::path make_dir() {
        char tmpl[] = "/tmp/tunevox-pw-latency-XXXXXX";
        const char* made = mkdtemp(tmpl);
        return made ? fs::path(made) : fs::path("/tmp/tunevox-pw-latency");
    }
    fs::path dir_;
    std::unique_ptr<test_support::PipewireSandbox> box_;
    std::unique_ptr<test_support::GraphProbe> probe_;
};

PwSandbox& pw_sandbox() {
    static PwSandbox box;
    box.point_here();
    return box;
}

bool pw_ready(benchmark::State& state) {
    PwSandbox& box = pw_sandbox();
    if (!box.error().empty()) {
        state.SkipWithError(box.error().c_str());
        return false;
    }
    if (!box.probe().linked()) {
        state.SkipWithError("the probe could not be linked");
        return false;
    }
    return true;
}

// Impulses by the probe after a warm-up; the figures in ms of the graph clock (48 kHz), the
// quantum the graph ran at and how many impulses did not come through.
void measure_graph(benchmark::State& state, unsigned asked_quantum) {
    test_support::GraphProbe& probe = pw_sandbox().probe();
    std::this_thread::sleep_for(WARM_UP);
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < IMPULSES; ++i) {
        if (const auto samples = probe.impulse())
            ms.push_back(double(*samples) * 1000.0 / RATE_HZ);
        else
            ++lost;
    }
    state.counters["quantum_running"] = probe.quantum();
    state.counters["quantum_asked"] = asked_quantum;
    state.counters["impulses_lost"] = lost;
    state.counters["impulses_found"] = double(ms.size());
    if (ms.empty()) {
        state.SkipWithError("no impulse came through");
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["latency_median_ms"] = ms[ms.size() / 2];
    state.counters["latency_min_ms"] = ms.front();
    state.counters["latency_max_ms"] = ms.back();
}

std::shared_ptr<EngineShared> voice_only_shared() {
    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    shared->gate_db.store(-80.0f);
    shared->denoise.store(0.0f);
    shared->echo_level.store(0.0f);
    shared->low_cut.store(false);
    shared->bgm_volume.store(0.0f);
    return shared;
}

// The graph's floor: the microphone node linked straight to the sink.
void BM_pw_direct_link(benchmark::State& state) {
    if (!pw_ready(state)) return;
    const unsigned quantum = unsigned(state.range(0));
    for (auto _ : state) {
        pw_sandbox().force_quantum(quantum);
        if (!pw_sandbox().link(true)) {
            state.SkipWithError("pw-link failed");
            return;
        }
        measure_graph(state, quantum);
        pw_sandbox().link(false);
        pw_sandbox().force_quantum(0);
    }
}

// The engine's duplex node, asking for the quantum.
void BM_pw_duplex(benchmark::State& state) {
    if (!pw_ready(state)) return;
    AudioDeviceFacility* facility = pipewire_audio_facility();
    if (!facility) {
        state.SkipWithError("the PipeWire layer did not connect");
        return;
    }
    const unsigned quantum = unsigned(state.range(0));
    for (auto _ : state) {
        pw_sandbox().force_quantum(0);
        set_pipewire_quantum(quantum);
        auto engine = start_engine(*facility, voice_only_shared(), std::nullopt, std::nullopt);
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        measure_graph(state, quantum);
        state.counters["quantum_engine"] = (*engine)->running_quantum();
    }
}

// The engine on SDL's PulseAudio backend through pipewire-pulse, the graph forced to the quantum;
// SDL's buffers are the program's own.
void BM_pw_sdl_path(benchmark::State& state) {
    if (!pw_ready(state)) return;
    const unsigned quantum = unsigned(state.range(0));
    set_sdl_audio_buffer_frames(0);
    for (auto _ : state) {
        pw_sandbox().force_quantum(quantum);
        auto engine = start_engine(sdl_audio_facility(), voice_only_shared(), std::nullopt, std::nullopt);
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        measure_graph(state, quantum);
        engine->reset();
        pw_sandbox().force_quantum(0);
    }
}

// The plain SDL loop through pipewire-pulse, the same buffers as the engine's SDL path.
void BM_pw_plain_sdl_loop(benchmark::State& state) {
    if (!pw_ready(state)) return;
    const unsigned quantum = unsigned(state.range(0));
    set_sdl_audio_buffer_frames(0);
    for (auto _ : state) {
        pw_sandbox().force_quantum(quantum);
        std::string error;
        auto loop = start_plain_loop(error);
        if (!loop) {
            state.SkipWithError(error.c_str());
            return;
        }
        measure_graph(state, quantum);
        loop.reset();
        pw_sandbox().force_quantum(0);
    }
}

// A steady tone from the probe for the seconds; its gaps as the probe heard them.
void count_gaps(benchmark::State& state, int seconds) {
    test_support::GraphProbe& probe = pw_sandbox().probe();
    std::this_thread::sleep_for(WARM_UP);
    probe.start_tone();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    probe.stop_tone();
    state.counters["heard"] = probe.heard_tone() ? 1 : 0;
    state.counters["gaps"] = double(probe.gaps());
    state.counters["seconds"] = seconds;
    state.counters["quantum_running"] = probe.quantum();
}

// Gaps in a steady tone from the microphone node through the duplex node to the sink.
void BM_pw_duplex_gaps(benchmark::State& state) {
    if (!pw_ready(state)) return;
    AudioDeviceFacility* facility = pipewire_audio_facility();
    if (!facility) {
        state.SkipWithError("the PipeWire layer did not connect");
        return;
    }
    const unsigned quantum = unsigned(state.range(0));
    for (auto _ : state) {
        pw_sandbox().force_quantum(0);
        set_pipewire_quantum(quantum);
        auto engine = start_engine(*facility, voice_only_shared(), std::nullopt, std::nullopt);
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        count_gaps(state, int(state.range(1)));
    }
}

// The same through the direct link: what the graph and the probe themselves lose on this machine.
void BM_pw_direct_link_gaps(benchmark::State& state) {
    if (!pw_ready(state)) return;
    const unsigned quantum = unsigned(state.range(0));
    for (auto _ : state) {
        pw_sandbox().force_quantum(quantum);
        if (!pw_sandbox().link(true)) {
            state.SkipWithError("pw-link failed");
            return;
        }
        count_gaps(state, int(state.range(1)));
        pw_sandbox().link(false);
        pw_sandbox().force_quantum(0);
    }
}

BENCHMARK(BM_pw_direct_link)->Arg(256)->Arg(128)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pw_duplex)->Arg(256)->Arg(128)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
// 0: the graph at whatever quantum pipewire-pulse's clients settle on.
BENCHMARK(BM_pw_sdl_path)->Arg(0)->Arg(256)->Arg(128)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pw_plain_sdl_loop)
    ->Arg(0)
    ->Arg(256)
    ->Arg(128)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pw_direct_link_gaps)
    ->Args({256, 10})
    ->Args({128, 10})
    ->Args({64, 10})
    ->Args({PIPEWIRE_DEFAULT_QUANTUM, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pw_duplex_gaps)
    ->Args({256, 10})
    ->Args({128, 10})
    ->Args({64, 10})
    ->Args({PIPEWIRE_DEFAULT_QUANTUM, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
