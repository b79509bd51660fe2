#pragma once
// The round trip from the speakers to the microphone ("지연 확인"). When the UI asks, the output
// mixer adds a short chirp to the mix and notes when its first sample went into a device buffer,
// and the microphone processor copies what the microphone hears from then on (at 48 kHz, before
// any processing) with the time of its first sample; the UI then looks for the chirp in the copy.
// Made by the engine start and shared by the UI thread, the output device thread and the input
// device thread; every buffer is allocated here, before any stream starts.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "rt/audio_rings.h"

struct LatencyProbe {
    static constexpr std::size_t CHIRP_SAMPLES = 2400;     // 50 ms at VOICE_RATE
    static constexpr std::size_t CAPTURE_SAMPLES = 24000;  // 500 ms at VOICE_RATE: the longest trip found
    static constexpr double CHIRP_FROM_HZ = 500.0;         // inside any speaker's and microphone's range
    static constexpr double CHIRP_TO_HZ = 4000.0;
    static constexpr float CHIRP_LEVEL = 0.3f;

    LatencyProbe() : chirp(CHIRP_SAMPLES), captured(CAPTURE_SAMPLES, 0.0f) {
        // A linear sweep under a Hann window: one sharp peak in the cross-correlation, no click.
        const double n = double(CHIRP_SAMPLES);
        const double rate = double(VOICE_RATE);
        for (std::size_t i = 0; i < CHIRP_SAMPLES; ++i) {
            const double t = double(i) / rate;
            const double sweep = (CHIRP_TO_HZ - CHIRP_FROM_HZ) / (n / rate);
            const double phase = 2.0 * std::numbers::pi * (CHIRP_FROM_HZ * t + 0.5 * sweep * t * t);
            const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / (n - 1.0));
            chirp[i] = CHIRP_LEVEL * float(window * std::sin(phase));
        }
    }
    LatencyProbe(const LatencyProbe&) = delete;
    LatencyProbe& operator=(const LatencyProbe&) = delete;

    std::vector<float> chirp;     // at VOICE_RATE; read-only after construction
    std::vector<float> captured;  // input thread writes while capturing; the UI reads once complete

    // UI thread increments: a new check.
    std::atomic<std::uint32_t> request{0};
    // Output thread: the check whose chirp has started (release, after played_at_us), and the steady
    // clock (µs) of the callback that put the chirp's first sample at the start of its buffer.
    std::atomic<std::uint32_t> played{0};
    std::atomic<std::uint64_t> played_at_us{0};
    // Input thread: the check whose copy is complete (release, after captured and capture_start_us),
    // and the steady clock (µs) at which captured[0] reached the microphone chain.
    std::atomic<std::uint32_t> captured_request{0};
    std::atomic<std::uint64_t> capture_start_us{0};
};
