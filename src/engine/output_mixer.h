#pragma once
// OutputMixer: the body of the output device's data callback. Once per device buffer it takes the
// backing track from the music ring and the 48 kHz voice from the voice ring, resamples the voice to
// the device rate, adds the echo, applies the smoothed volumes and the soft limiter and fills the
// interleaved float buffer. Built by the engine start, then owned and used by the output device
// thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/record_tap.h"
#include "rt/audio_rings.h"
#include "rt/echo_reference.h"
#include "rt/engine_shared.h"
#include "rt/latency_probe.h"

// Passes |x| < 0.8 unchanged and bends larger magnitudes smoothly toward ±1.0 (never beyond);
// NaN stays NaN. 32-bit arithmetic throughout.
float soft_clip(float x);

class OutputMixer {
  public:
    // device_rate in Hz, channels of the device buffer (both as the device reports them).
    // tap, preview and probe are optional: without them nothing can be recorded or previewed, and
    // no chirp is played for a latency check. With an echo reference, everything sent to the
    // device is also handed to the microphone's canceller.
    OutputMixer(std::shared_ptr<EngineShared> shared, MusicConsumer music, VoiceConsumer voice,
                std::uint32_t device_rate, unsigned channels, std::shared_ptr<RecordTap> tap = nullptr,
                std::shared_ptr<PreviewSlot> preview = nullptr, std::shared_ptr<LatencyProbe> probe = nullptr,
                std::shared_ptr<EchoReference> echo_reference = nullptr);
    OutputMixer(OutputMixer&&) noexcept = default;
    OutputMixer(const OutputMixer&) = delete;
    OutputMixer& operator=(const OutputMixer&) = delete;

    // Real-time: no allocation, no locks. Output device thread. Fills all of buffer, which holds
    // samples interleaved floats (samples / channels whole frames; a stray partial frame gets 0.0).
    void render(float* buffer, std::size_t samples);

    // The voice is supplied in the same callback that plays it: the microphone chain pushes the
    // block of this cycle into the voice ring just before render (one clock for microphone and
    // output). Then no prefill is waited for and nothing is kept in reserve: the voice plays as
    // soon as one buffer's worth is queued, a reserve grows only after the ring ran dry (a chain
    // that delivers in bursts, like the suppressor's 480-sample frames), and whatever stayed
    // queued over a whole second is dropped. Call before the first render.
    void use_direct_voice() { direct_voice = true; }

    // Voice level control, for tests and measurements. Output device thread (or a test driving render).
    // The level the voice starts at after an underrun, in 48 kHz samples queued at a callback's start.
    std::size_t voice_start_level() const;
    // The margin above one buffer's worth of voice that the trim keeps; grows after each underrun.
    std::size_t voice_guard_samples() const { return voice_guard; }

  private:
    // Step 4 of render on the direct path, once per buffer of F frames with A samples queued.
    void direct_voice_control(std::size_t A, std::size_t F);
    // The next voice sample at 48 kHz, crossfading out of the samples set aside by a trim.
    std::optional<float> pop_voice();
    // Once per buffer, after the prefill check: tracks the fill over about a second and trims what
    // was never needed in that time.
    void follow_voice_fill(std::size_t queued, std::size_t need);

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
    // Direct voice: the reserve (48 kHz samples) the voice waits for after running dry, the
    // smallest surplus over one buffer's need seen since the last trim, and frames since then.
    bool direct_voice = false;
    std::size_t direct_reserve = 0;
    std::size_t direct_low_surplus = std::numeric_limits<std::size_t>::max();
    std::size_t direct_frames = 0;

    // The voice fill's trim. The fill at a callback's start (A, 48 kHz samples) must cover that
    // buffer's need; its minimum over a window of about a second, less the need and the guard, was
    // never used, and is cut out with a crossfade, so the voice settles near the floor the two
    // device clocks allow instead of staying wherever it started. An underrun widens the guard.
    std::size_t voice_guard;                  // samples kept above the need
    std::size_t window_frames = 0;            // output frames in the current window
    std::size_t window_min = SIZE_MAX;        // lowest A in the window
    std::size_t window_max = 0;               // highest A in the window
    std::optional<std::size_t> jitter_range;  // max − min of A in the last clean window
    std::array<float, 96> fade_old{};         // samples set aside by the last trim, fading out
    std::size_t fade_pos = fade_old.size();   // next fade sample; size() when no fade runs
    std::size_t last_frames = 0;              // F of the latest buffer
    std::size_t last_need = 0;                // voice samples that buffer took, plus one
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
    // Latency check: the probe, the request last started and the chirp's position (48 kHz samples;
    // at or past its end when none plays).
    std::shared_ptr<LatencyProbe> probe;
    std::uint32_t probe_seen = 0;
    double chirp_pos = double(LatencyProbe::CHIRP_SAMPLES);
    // What the device gets, in mono, for the microphone's echo canceller.
    EchoReferenceWriter echo_reference;
};
