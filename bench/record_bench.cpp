// CPU cost of recording while singing, per second of 48 kHz audio: the output mixer's render with
// the record tap on against the same render with it off (the audio thread's share), and the
// recorder's writer thread (draining the tap, lining the voice up, FLAC encoding of the mix and,
// in the second case, of the dry voice too, written to a file in a temporary folder). "core_%" is
// the share of one core that one second of audio takes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "engine/output_mixer.h"
#include "record/recording.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BLOCK = 512;  // frames per callback, as the program's output stream
constexpr std::size_t BLOCKS_PER_SECOND = RATE / BLOCK;

void BM_render(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    auto shared = make_engine_shared();
    shared->playing.store(true);
    auto tap = std::make_shared<RecordTap>(RATE);
    auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    OutputMixer mixer(shared, std::move(music_rx), std::move(voice_rx), RATE, 2, tap, nullptr);
    if (recording) tap->request.store(1);
    std::vector<float> buffer(2 * BLOCK);
    for (std::size_t i = 0; i < 752; ++i) voice_tx.push(0.1f);  // voice prefill
    shared->voice_clock.store(voice_timing::pack(voice_timing::now_us(), 752));
    float t = 0.0f;
    double total_s = 0.0;
    for (auto _ : state) {
        double timed_s = 0.0;
        for (std::size_t b = 0; b < BLOCKS_PER_SECOND; ++b) {
            for (std::size_t i = 0; i < BLOCK; ++i, t += 0.01f) {
                music_tx.push(StereoFrame{0.5f * std::sin(t), 0.5f * std::cos(t)});
                voice_tx.push(0.3f * std::sin(0.7f * t));
            }
            const auto start = Clock::now();
            mixer.render(buffer.data(), buffer.size());
            timed_s += std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(buffer.data());
            while (tap->consumer.pop()) {
            }
        }
        state.SetIterationTime(timed_s);
        total_s += timed_s;
    }
    state.counters["core_%"] = 100.0 * total_s / double(state.iterations());
}
BENCHMARK(BM_render)->Arg(0)->Arg(1)->ArgNames({"recording"})->UseManualTime()->Unit(benchmark::kMillisecond);

// The writer thread's CPU time for a take of `seconds` of singing over music, fed to the tap as
// fast as it drains (the thread's CPU clock, so waiting for frames does not count).
void BM_writer(benchmark::State& state) {
    const bool dry_voice = state.range(0) != 0;
    constexpr int SECONDS = 20;
    const auto folder = std::filesystem::temp_directory_path() / "tunevox_record_bench";
    std::mt19937 random(3);
    std::normal_distribution<float> breath(0.0f, 0.01f);
    double total_cpu_s = 0.0;
    for (auto _ : state) {
        auto tap = std::make_shared<RecordTap>(RATE);
        tap->buffer_frames.store(BLOCK);
        RingProducer<RecordFrame> producer(tap->ring);
        TakeInfo info;
        info.folder = folder;
        info.title = "bench";
        info.dry_voice = dry_voice;
        TakeHooks hooks;
        hooks.measure_latencies = [] { return std::optional<StreamLatencies>(); };
        double cpu_s = 0.0;
        hooks.before_write = [&] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpu_s = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;  // the latest reading wins
        };
        auto recording = Recording::start(tap, 1, info, hooks);
        if (!recording) {
            state.SkipWithError(recording.error().c_str());
            return;
        }
        float t = 0.0f;
        for (std::size_t frame = 0; frame < std::size_t(SECONDS) * RATE;) {
            for (std::size_t i = 0; i < BLOCK; ++i, ++frame, t += 0.01f) {
                RecordFrame f{0.4f * std::sin(t), 0.4f * std::cos(1.01f * t),
                              0.3f * std::sin(0.7f * t) + breath(random), 0.3f * std::sin(0.7f * t), 0.02f};
                while (producer.push(f)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            tap->active.store(1, std::memory_order_release);
            tap->callbacks.fetch_add(1, std::memory_order_release);
        }
        (*recording)->stop();
        while (!(*recording)->wait_done(std::chrono::milliseconds(5))) tap->callbacks.fetch_add(1);
        total_cpu_s += cpu_s;
        state.SetIterationTime(cpu_s);
        std::filesystem::remove_all(folder);
    }
    // The CPU clock at the last batch, from the thread's start: per second of audio.
    state.counters["core_%"] = 100.0 * total_cpu_s / double(state.iterations() * SECONDS);
}
BENCHMARK(BM_writer)->Arg(0)->Arg(1)->ArgNames({"dry_voice"})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
