#pragma once
// The output mixer's two side doors for the recorder. RecordTap: while a take runs, the mixer copies
// every frame it makes (the backing track after its volume, the voice after its volume and echo,
// the dry voice, and how late the voice is) into a preallocated lock-free ring that a writer thread
// drains. PreviewSlot: the UI hands the mixer a finished take to play in place of the backing track.
// Both are made by the engine start and shared by the Engine (UI thread), the mixer (output device
// thread) and, for the tap, one writer thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "decode/decoded_track.h"
#include "rt/sample_ring.h"

// One frame as the mixer made it, before the limiter; full scale ±1.0.
struct RecordFrame {
    float music_left = 0.0f;  // backing track after speed/tempo/key and its smoothed volume
    float music_right = 0.0f;
    float voice = 0.0f;  // voice after the microphone chain, its volume and the echo
    float dry = 0.0f;    // voice after the microphone chain only
    // Seconds from the moment the voice in this frame was captured by the input device to the
    // moment the mixer made this frame, counting the input callback's lateness and the voice ring;
    // negative when unknown (no microphone yet). The device buffers are the writer's to add.
    float voice_delay_s = -1.0f;
};

// Seconds of frames the tap holds: a writer may stall this long (a slow disk) before frames are lost.
inline constexpr double RECORD_RING_SECONDS = 8.0;

struct RecordTap {
    // device_rate and the ring's capacity are fixed for the engine's life.
    explicit RecordTap(std::uint32_t device_rate_hz)
        : device_rate(device_rate_hz),
          ring(std::make_shared<SampleRing<RecordFrame>>(
              std::size_t(RECORD_RING_SECONDS * double(device_rate_hz ? device_rate_hz : 48000)))),
          consumer(ring) {}

    const std::uint32_t device_rate;
    std::shared_ptr<SampleRing<RecordFrame>> ring;
    // The writer's end; one writer thread at a time (the App starts a take only after the last
    // writer has finished). The producer end belongs to the mixer.
    RingConsumer<RecordFrame> consumer;

    // UI thread writes: the number of the take to record now, 0 for none.
    std::atomic<std::uint32_t> request{0};
    // Mixer writes (release, after the frames it pushed for the take): the take it records, 0 for
    // none. A writer that sees its take replaced has every frame of it in the ring.
    std::atomic<std::uint32_t> active{0};
    // Mixer writes: frames the full ring refused, since the engine started.
    std::atomic<std::uint64_t> refused{0};
    // Mixer writes: frames per device buffer in its latest callback.
    std::atomic<std::uint32_t> buffer_frames{0};
    // Mixer writes (release): callbacks finished since the engine started. Once it has moved on by
    // two after the UI cleared request, the mixer copies nothing more.
    std::atomic<std::uint64_t> callbacks{0};
};

struct PreviewSlot {
    // UI thread writes: the take to play (the UI keeps it alive until the mixer has let go of it,
    // see callbacks), or null.
    std::atomic<const DecodedTrack*> track{nullptr};
    // UI thread increments for every new start, so the same take can be played again from its start.
    std::atomic<std::uint32_t> request{0};
    // Mixer writes: the request it played to the end.
    std::atomic<std::uint32_t> finished{0};
    // Mixer writes: callbacks finished since the engine started. A track the UI took out of the slot
    // is no longer read once this has moved on by two.
    std::atomic<std::uint64_t> callbacks{0};
};
