#pragma once
// The two rings of the engine, their slot types and sizes: the music ring (worker → output
// callback, stereo frames at the device rate) and the voice ring (microphone processor → output
// callback, mono samples at 48 kHz).

#include <cstddef>
#include <cstdint>

#include "rt/sample_ring.h"

// One frame of the backing track at the device rate, full scale ±1.0.
struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
};

inline constexpr std::size_t MUSIC_RING_FRAMES = 4096;    // stereo frames, about 85 ms at 48 kHz
inline constexpr std::size_t VOICE_RING_SAMPLES = 48000;  // mono samples, one second at VOICE_RATE
inline constexpr std::uint32_t VOICE_RATE = 48000;        // Hz, rate of the voice ring
inline constexpr std::size_t WORKER_BLOCK = 512;          // frames the worker renders per step

using MusicProducer = RingProducer<StereoFrame>;
using MusicConsumer = RingConsumer<StereoFrame>;
using VoiceProducer = RingProducer<float>;
using VoiceConsumer = RingConsumer<float>;
