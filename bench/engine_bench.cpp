// CPU cost of the two device callbacks per second of 48 kHz audio: OutputMixer::render (music and
// voice playing, echo on) and MicProcessor::process (suppressor off and on). The "core_%" counter is
// the share of one core that one second of audio takes; the targets are 1 % (5 % with the
// suppressor). Only the callbacks themselves are timed, not the test's feeding of the rings.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/output_mixer.h"
#include "mic/mic_processor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BLOCK = 480;  // frames per callback, 10 ms
constexpr std::size_t BLOCKS_PER_SECOND = RATE / BLOCK;

void report(benchmark::State& state, double timed_s) {
    const double audio_s = double(state.iterations());
    state.counters["core_%"] = 100.0 * timed_s / audio_s;
}

void BM_OutputMixer_render(benchmark::State& state) {
    auto shared = make_engine_shared();
    shared->playing.store(true);
    auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    OutputMixer mixer(shared, std::move(music_rx), std::move(voice_rx), RATE, 2);
    std::vector<float> buffer(2 * BLOCK);
    for (std::size_t i = 0; i < 720; ++i) voice_tx.push(0.1f);  // voice prefill
    float t = 0.0f;
    double total_s = 0.0;
    for (auto _ : state) {
        double timed_s = 0.0;
        for (std::size_t b = 0; b < BLOCKS_PER_SECOND; ++b) {
            for (std::size_t i = 0; i < BLOCK; ++i, t += 0.01f) {
                music_tx.push(StereoFrame{0.5f * std::sin(t), 0.5f * std::cos(t)});
                voice_tx.push(0.3f * std::sin(0.7f * t));
            }
            auto start = Clock::now();
            mixer.render(buffer.data(), buffer.size());
            timed_s += std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetIterationTime(timed_s);
        total_s += timed_s;
    }
    report(state, total_s);
}

double mic_run(benchmark::State& state, float denoise) {
    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    shared->denoise.store(denoise);
    auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    MicProcessor mic(shared, std::move(voice_tx), RATE);
    std::vector<float> block(BLOCK);
    for (std::size_t i = 0; i < BLOCK; ++i)
        block[i] = 0.2f * std::sin(0.05f * float(i)) + 0.001f * float(i % 7);
    double total_s = 0.0;
    for (auto _ : state) {
        double timed_s = 0.0;
        for (std::size_t b = 0; b < BLOCKS_PER_SECOND; ++b) {
            auto start = Clock::now();
            mic.process(block.data(), block.size());
            timed_s += std::chrono::duration<double>(Clock::now() - start).count();
            voice_rx.discard(VOICE_RING_SAMPLES);
        }
        state.SetIterationTime(timed_s);
        total_s += timed_s;
    }
    return total_s;
}

void BM_MicProcessor_process_bypass(benchmark::State& state) {
    report(state, mic_run(state, 0.0f));
}
void BM_MicProcessor_process_suppressor(benchmark::State& state) {
    report(state, mic_run(state, 1.0f));
}

}  // namespace

BENCHMARK(BM_OutputMixer_render)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicProcessor_process_bypass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicProcessor_process_suppressor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
