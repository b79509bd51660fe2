#pragma once
// MicProcessor: turns the microphone's mono blocks into the 48 kHz voice: linear resampling, the
// 100 Hz low cut, the echo canceller (our own output taken out again), the noise suppressor with
// its wet/dry amount, the level meter, the noise gate and
// the mute, then pushes every sample into the voice ring. Built by the engine start and then owned
// and used by the input device thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mic/echo_canceller.h"
#include "mic/noise_suppressor.h"
#include "rt/audio_rings.h"
#include "rt/echo_reference.h"
#include "rt/engine_shared.h"
#include "rt/latency_probe.h"
#include "rt/pitch_tap.h"

class MicProcessor {
  public:
    // input_rate in Hz as the device reports it. A rate of 0 leaves the voice silent. probe, when
    // given, gets a copy of what the microphone hears for each latency check. With a reference
    // (what the output mixer plays) the echo canceller runs while echo_cancel is set; without one it
    // never runs.
    MicProcessor(std::shared_ptr<EngineShared> shared, VoiceProducer voice_ring, std::uint32_t input_rate,
                 std::shared_ptr<LatencyProbe> probe = nullptr, std::shared_ptr<EchoReference> reference = nullptr);
    ~MicProcessor();
    MicProcessor(const MicProcessor&) = delete;
    MicProcessor& operator=(const MicProcessor&) = delete;

    // Real-time: no allocation, no locks. Input device thread. Consumes count mono samples at the
    // input rate, in order; the block arrived now.
    void process(const float* block, std::size_t count);
    // Real-time: no allocation, no locks. The same, for a block that arrived at arrival_us on the
    // steady clock (voice_timing::now_us), which places it against the echo reference.
    void process(const float* block, std::size_t count, std::uint64_t arrival_us);

    // Real-time: no allocation, no locks. Input device thread, after process: publishes the voice
    // clock (EngineShared::voice_clock) for the block that ended at now_us on the steady clock.
    void publish_clock(std::uint64_t now_us);

    // The producer end of the voice ring, for the processor of the next input stream; this one must
    // not process again. Called once no device thread uses it.
    VoiceProducer release_voice_ring() { return std::move(voice_ring); }

  private:
    // One finished 48 kHz sample: meter, gate, mute, push.
    void emit(float v);

    std::shared_ptr<EngineShared> shared;
    VoiceProducer voice_ring;
    std::unique_ptr<NoiseSuppressor> denoiser;
    double step;         // input samples per output sample, input rate / 48000
    double phase = 0.0;  // next output position between prev_input (0) and the current input (1)
    float prev_input = 0.0f;
    // 100 Hz high-pass (Q 0.707) at 48 kHz, and its state.
    float b0, b1, b2, a1, a2;
    float z1 = 0.0f, z2 = 0.0f;
    // Echo canceller, its side of the reference and the reference frame that matches frame_in.
    std::unique_ptr<EchoCanceller> canceller;
    EchoReferenceReader reference;
    std::array<float, CANCELLER_FRAME> reference_frame{};
    std::array<float, CANCELLER_FRAME> cancel_buffer{};
    std::uint64_t produced = 0;  // 48 kHz samples made by the resampler so far
    // Frames, all in the ±32768 scale: the frame being filled (the canceller and the suppressor
    // share it), the previous complete one (the dry signal, lined up with the suppressor's
    // one-frame lag) and the suppressor's latest output.
    std::array<float, SUPPRESSOR_FRAME> frame_in{};
    std::array<float, SUPPRESSOR_FRAME> dry_delay{};
    std::array<float, SUPPRESSOR_FRAME> wet{};
    std::size_t frame_fill = 0;    // samples now in frame_in, 0 … 479
    float env = 0.0f;              // gate envelope
    std::uint32_t hold = 0;        // gate hold, samples
    float gain = 0.0f;             // smoothed gate gain, 0 … 1
    float peak = 0.0f;             // meter peak of the current period
    std::uint32_t peak_count = 0;  // samples in the current meter period
    // Gate threshold as a linear level, recomputed only when gate_db changes.
    float threshold_db = 0.0f;
    float threshold = 1.0f;
    // Voice clock: samples pushed into the voice ring so far, and whether the latest block went
    // through the suppressor.
    std::uint64_t pushed = 0;
    bool suppressing = false;
    // Latency check: the request being copied, samples copied so far (CAPTURE_SAMPLES when none is
    // running), the time of the first one, and whether the copy has been handed over.
    std::shared_ptr<LatencyProbe> probe;
    std::uint32_t probe_seen = 0;
    std::size_t capture_fill = LatencyProbe::CAPTURE_SAMPLES;
    std::uint64_t capture_start_us = 0;
    bool capture_timed = true;
    bool capture_published = true;
    bool framing = false;     // the latest block went through frames (canceller or suppressor)
    bool cancelling = false;  // the latest block went through the canceller
    // The pitch detector's feed (EngineShared::pitch_tap), written while this chain holds it.
    std::shared_ptr<PitchTap> pitch_tap;
    bool holds_pitch_tap = false;
};
