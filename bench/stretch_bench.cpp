// Time and pitch processing cost: our Stretcher against Rubber Band (real-time mode, engines R2 and
// R3) and SoundTouch, each rendering the same 60 s of 44.1 kHz stereo to 48 kHz at three settings.
// Run single-threaded (e.g. taskset -c 0); the table at the end gives CPU seconds per second of
// output audio and each library's cost relative to ours. "tunevox-voc100" is ours with the vocal
// reduction at 100 % (the centre mask on every analysis frame), "tunevox-voc0" with it set to 0.

#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "stretch/stretcher.h"

namespace {

constexpr std::uint32_t SOURCE_RATE = 44100;
constexpr std::uint32_t OUT_RATE = 48000;
constexpr double SOURCE_S = 60.0;
// One block size serves both sides: our Stretcher writes 512 output frames per call, while Rubber
// Band and SoundTouch are fed 512 input frames per call.
constexpr std::size_t BLOCK_FRAMES = 512;

// Speed multiplies both length and pitch, tempo changes only length, and key changes only pitch.
// For example, output_s is 60 / 0.8 = 75 s for tempo 0.8 and 60 / 1.3 ≈ 46.2 s for speed 1.3,
// while pitch_scale is 2^(3/12) ≈ 1.189 for key +3 and 1.3 for speed 1.3.
struct Setting {
    const char* name;
    float speed, tempo, key;
    double output_s() const { return SOURCE_S / (double(speed) * double(tempo)); }
    double pitch_scale() const { return std::pow(2.0, double(key) / 12.0) * double(speed); }
};

const Setting SETTINGS[] = {
    {"neutral", 1.0f, 1.0f, 0.0f},
    {"tempo0.8_key+3", 1.0f, 0.8f, 3.0f},
    {"speed1.3", 1.3f, 1.0f, 0.0f},
};

// Harmonic notes with sharp attacks and decays on both channels, two voices, plus a little noise.
const DecodedTrack& music() {
    // The lambda runs once, on the first call. Main makes that call before any benchmark is
    // registered, so later calls only return the cached track.
    static const DecodedTrack track = [] {
        DecodedTrack t;
        t.sample_rate = SOURCE_RATE;
        const auto frames = std::size_t(SOURCE_S * SOURCE_RATE);
        t.left.resize(frames);
        t.right.resize(frames);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        const double notes[] = {0, 4, 7, 12, 9, 5, 2, 7};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t_s = double(i) / SOURCE_RATE;
            // Beat indexes quarter seconds and since is the time into the current beat. The melody
            // steps through the eight-note table on every beat, and the bass on every fourth beat.
            // For example, at t = 1.3 s the beat is 5, so the melody is 330·2^(5/12) ≈ 440 Hz and
            // the bass is 82.5·2^(4/12) ≈ 104 Hz.
            const int beat = int(t_s / 0.25);
            const double since = t_s - beat * 0.25;
            const double f_melody = 330.0 * std::pow(2.0, notes[beat % 8] / 12.0);
            const double f_bass = 82.5 * std::pow(2.0, notes[(beat / 4) % 8] / 12.0);
            // The melody has a 5 ms linear attack, then decays at e^(−6·since). The bass decays
            // from the start of each one-second bar.
            const double attack = std::min(since / 0.005, 1.0);
            double melody = 0.0, bass = 0.0;
            for (int h = 1; h <= 6; ++h) {
                melody += std::sin(2 * std::numbers::pi * f_melody * h * t_s) / h;
                bass += std::sin(2 * std::numbers::pi * f_bass * h * t_s + h) / (h * h);
            }
            melody *= 0.15 * attack * std::exp(-6.0 * since);
            bass *= 0.25 * std::exp(-1.5 * (t_s - (beat / 4) * 1.0));
            // The two channels get different mixes and independent noise, so left and right are
            // never identical.
            t.left[i] = float(0.7 * melody + 0.3 * bass) + noise(rng);
            t.right[i] = float(0.3 * melody + 0.7 * bass) + noise(rng);
        }
        return t;
    }();
    return track;
}

// CPU seconds per second of output audio, filled in by each benchmark for the summary table.
std::map<std::string, double>& costs() {
    // This table is filled by record during the runs and read by print_table afterwards. Keys have
    // the form "<who> <setting name>".
    static std::map<std::string, double> table;
    return table;
}

// This counts processor time, not wall time, so time spent waiting does not count. It covers the
// whole process, which is why the run is pinned to one core.
double cpu_seconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

void record(benchmark::State& state, const std::string& name, double cpu_s, const Setting& setting) {
    // The result is CPU seconds per iteration divided by output seconds. For example, 0.6 s for 75
    // s of output gives 0.008, which is shown as 125 times real time.
    const double per_audio_s = cpu_s / double(state.iterations()) / setting.output_s();
    costs()[name] = per_audio_s;
    state.counters["x_realtime"] = 1.0 / per_audio_s;
}

void bench_ours(benchmark::State& state, Setting setting, const char* who, float vocal_reduction) {
    // The track is copied once per benchmark, outside the timed loop. Each library's construction
    // and setup inside the loop is timed.
    auto track = std::make_shared<const DecodedTrack>(music());
    const auto out_frames = std::size_t(setting.output_s() * OUT_RATE);
    std::vector<float> block(2 * BLOCK_FRAMES);
    double cpu_s = 0.0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        Stretcher s(track);
        s.seek(0.0);
        // A negative value (the plain "tunevox" entry passes −1) leaves the Stretcher's own
        // vocal-reduction setting untouched.
        if (vocal_reduction >= 0.0f) s.set_vocal_reduction(vocal_reduction);
        // Only whole blocks are rendered, so output may run past out_frames. For tempo 0.8, 75 s
        // is 3,600,000 frames, which needs 7,032 blocks, 256 frames more than asked for.
        for (std::size_t done = 0; done < out_frames; done += BLOCK_FRAMES)
            s.process(block.data(), BLOCK_FRAMES, setting.speed, setting.tempo, setting.key, OUT_RATE);
        benchmark::DoNotOptimize(block.data());
        cpu_s += cpu_seconds() - start;
    }
    record(state, std::string(who) + " " + setting.name, cpu_s, setting);
}

// Rubber Band and SoundTouch convert the rate with their own resamplers: a time ratio scaled by
// 48/44.1 and a pitch scale by 44.1/48 at 44.1 kHz give the 48 kHz output.
void bench_rubberband(benchmark::State& state, Setting setting, bool finer) {
    const auto& track = music();
    // Here 48000 / 44100 ≈ 1.088. For tempo 0.8 with key +3, that gives a time ratio of about
    // 1.360 and a pitch scale of about 1.092.
    const double rate_change = double(OUT_RATE) / SOURCE_RATE;
    using RB = RubberBand::RubberBandStretcher;
    RB::Options options = RB::OptionProcessRealTime | (finer ? RB::OptionEngineFiner : 0);
    // Each retrieve is capped at the 16384-frame buffers, and the drain loop repeats until nothing
    // is left available.
    std::vector<float> out_left(16384), out_right(16384);
    float* out[2] = {out_left.data(), out_right.data()};
    double cpu_s = 0.0;
    std::size_t produced = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        RB rb(SOURCE_RATE, 2, options, rate_change / (double(setting.speed) * setting.tempo),
              setting.pitch_scale() / rate_change);
        rb.setMaxProcessSize(BLOCK_FRAMES);
        // Produced is reset on every iteration, so out_s reports one full run's output length,
        // which can be checked against output_s.
        produced = 0;
        for (std::size_t pos = 0; pos < track.frames(); pos += BLOCK_FRAMES) {
            const std::size_t n = std::min(BLOCK_FRAMES, track.frames() - pos);
            const float* in[2] = {track.left.data() + pos, track.right.data() + pos};
            // The last chunk is 496 frames (60 s at 44.1 kHz is 2,646,000 frames, which is 5,167
            // full blocks plus 496). It is flagged as final so the library can finish its output.
            rb.process(in, n, pos + n == track.frames());
            while (rb.available() > 0)
                produced += rb.retrieve(out, std::min(std::size_t(rb.available()), out_left.size()));
        }
        cpu_s += cpu_seconds() - start;
    }
    state.counters["out_s"] = double(produced) / OUT_RATE;
    record(state, std::string(finer ? "rubberband-R3 " : "rubberband-R2 ") + setting.name, cpu_s, setting);
}

void bench_soundtouch(benchmark::State& state, Setting setting) {
    const auto& track = music();
    // SoundTouch takes interleaved frames, so the track is interleaved once, outside the timing.
    std::vector<float> interleaved(2 * track.frames());
    for (std::size_t i = 0; i < track.frames(); ++i) {
        interleaved[2 * i] = track.left[i];
        interleaved[2 * i + 1] = track.right[i];
    }
    std::vector<float> out(2 * 16384);
    double cpu_s = 0.0;
    std::size_t produced = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        soundtouch::SoundTouch st;
        st.setChannels(2);
        st.setSampleRate(SOURCE_RATE);
        st.setTempo(double(setting.speed) * setting.tempo);
        st.setPitch(setting.pitch_scale());
        st.setRate(double(SOURCE_RATE) / OUT_RATE);
        produced = 0;
        for (std::size_t pos = 0; pos < track.frames(); pos += BLOCK_FRAMES) {
            const std::size_t n = std::min(BLOCK_FRAMES, track.frames() - pos);
            st.putSamples(interleaved.data() + 2 * pos, unsigned(n));
            while (unsigned got = st.receiveSamples(out.data(), 16384)) produced += got;
        }
        // Flush pushes out what is still buffered after the last input, so produced covers the
        // whole track.
        st.flush();
        while (unsigned got = st.receiveSamples(out.data(), 16384)) produced += got;
        cpu_s += cpu_seconds() - start;
    }
    state.counters["out_s"] = double(produced) / OUT_RATE;
    record(state, std::string("soundtouch ") + setting.name, cpu_s, setting);
}

void register_all() {
    // Six benchmarks are registered per setting. The `who` strings passed here must match the list
    // in print_table, or their rows are missing from the table.
    for (const Setting& s : SETTINGS) {
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("tunevox/" + n).c_str(), bench_ours, s, "tunevox", -1.0f)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tunevox_voc0/" + n).c_str(), bench_ours, s, "tunevox-voc0", 0.0f)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tunevox_voc100/" + n).c_str(), bench_ours, s, "tunevox-voc100", 1.0f)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rubberband_R2/" + n).c_str(), bench_rubberband, s, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rubberband_R3/" + n).c_str(), bench_rubberband, s, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("soundtouch/" + n).c_str(), bench_soundtouch, s)
            ->Unit(benchmark::kMillisecond);
    }
}

void print_table() {
    std::printf("\n%-16s %-14s %16s %12s %14s\n", "processor", "setting", "CPU s / audio s", "x real time",
                "cost vs ours");
    for (const char* who :
         {"tunevox", "tunevox-voc0", "tunevox-voc100", "rubberband-R2", "rubberband-R3", "soundtouch"}) {
        for (const Setting& s : SETTINGS) {
            const auto it = costs().find(std::string(who) + " " + s.name);
            const auto ours = costs().find(std::string("tunevox ") + s.name);
            // Combinations that never ran, for example because of a benchmark filter, are skipped.
            if (it == costs().end()) continue;
            // Costs are compared with plain "tunevox" at the same setting, and the ratio is 0 if
            // that entry did not run. For example, 0.012 against 0.008 prints as 1.50x.
            const double ratio = ours == costs().end() ? 0.0 : it->second / ours->second;
            std::printf("%-16s %-14s %16.5f %12.1f %13.2fx\n", who, s.name, it->second, 1.0 / it->second,
                        ratio);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    music();  // generate the signal outside every measurement
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The table is printed after the library has shut down and shows only what was recorded into
    // costs().
    print_table();
    return 0;
}
