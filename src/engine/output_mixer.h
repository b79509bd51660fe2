#pragma once
// OutputMixer: the body of the output device's data callback. Once per device buffer it takes the
// backing track from the music ring and the 48 kHz voice from the voice ring, resamples the voice to
// the device rate, adds the echo, applies the smoothed volumes and the soft limiter and fills the
// interleaved float buffer. Built by the engine start, then owned and used by the output device
// thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/record_tap.h"
#include "rt/audio_rings.h"
#include "rt/echo_reference.h"
#include "rt/engine_shared.h"

// Passes |x| < 0.8 unchanged and bends larger magnitudes smoothly toward ±1.0 (never beyond);
// NaN stays NaN. 32-bit arithmetic throughout.
float soft_clip(float x);

class OutputMixer {
  public:
    // device_rate in Hz, channels of the device buffer (both as the device reports them).
    // tap and preview are optional: without them nothing can be recorded or previewed. With an
    // echo reference, everything sent to the device is also handed to the microphone's canceller.
    OutputMixer(std::shared_ptr<EngineShared> shared, MusicConsumer music, VoiceConsumer voice,
                std::uint32_t device_rate, unsigned channels, std::shared_ptr<RecordTap> tap = nullptr,
                std::shared_ptr<PreviewSlot> preview = nullptr,
                std::shared_ptr<EchoReference> echo_reference = nullptr);
    OutputMixer(OutputMixer&&) noexcept = default;
    OutputMixer(const OutputMixer&) = delete;
    OutputMixer& operator=(const OutputMixer&) = delete;

    // Real-time: no allocation, no locks. Output device thread. Fills all of buffer, which holds
    // samples interleaved floats (samples / channels whole frames; a stray partial frame gets 0.0).
    void render(float* buffer, std::size_t samples);

  private:
    std::vector<float> echo_line;  // 2 seconds at the device rate; voice before echo_gain, with feedback
    std::shared_ptr<EngineShared> shared;
    MusicConsumer music;
    VoiceConsumer voice;
    double voice_step;             // voice samples per output frame, VOICE_RATE / device rate
    double voice_phase = 0.0;      // 0..1 between voice_prev and voice_next
    std::size_t echo_pos = 0;      // next write index into echo_line
    std::uint32_t seen_flush = 0;  // last flush_request acted upon
    float device_rate;
    float voice_prev = 0.0f;
    float voice_next = 0.0f;
    float echo_lp = 0.0f;  // one-pole low-pass state of the delayed echo signal
    // Smoothed gains; all start at 0 so every new stream fades in from silence.
    float gain_music = 0.0f;
    float gain_voice = 0.0f;
    float echo_gain = 0.0f;
    bool voice_running = false;  // false while waiting for the voice prefill
    unsigned channels;

    // Recorder: the tap, its producer end and the take being copied (0: none); voice samples taken
    // from the voice ring so far (popped or discarded), to place the voice clock's newest sample.
    std::shared_ptr<RecordTap> tap;
    RingProducer<RecordFrame> tap_ring;
    std::uint32_t record_take = 0;
    std::uint64_t voice_taken = 0;
    // Preview of a finished take: the slot, the request being played and the position in the take.
    std::shared_ptr<PreviewSlot> preview;
    std::uint32_t preview_seen = 0;
    const DecodedTrack* preview_track = nullptr;
    double preview_pos = 0.0;
    // What the device gets, in mono, for the microphone's echo canceller.
    EchoReferenceWriter echo_reference;
};
