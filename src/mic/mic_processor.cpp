#include "mic/mic_processor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace {
constexpr float PCM_SCALE = 32768.0f;         // the suppressor works in the 16-bit range
constexpr float BYPASS_BELOW = 0.001f;        // denoise amounts up to this skip the suppressor
constexpr std::uint32_t METER_PERIOD = 1600;  // samples per meter update (30 per second)
constexpr float METER_FLOOR = 0.00001f;       // −100 dB
constexpr float ENVELOPE_DECAY = 0.9995f;     // per sample, time constant about 2000 samples
constexpr float GATE_OFF_DB = -79.5f;         // at or below: the gate is always open
constexpr std::uint32_t GATE_HOLD = 6000;     // samples the gate stays open after the envelope
constexpr float GATE_ATTACK = 0.01f;          // share of the distance to 1 per sample, open
constexpr float GATE_RELEASE = 0.00035f;      // share of the distance to 0 per sample, closed
}  // namespace

MicProcessor::MicProcessor(std::shared_ptr<EngineShared> shared_in, VoiceProducer voice_ring_in,
                           std::uint32_t input_rate, std::shared_ptr<LatencyProbe> probe_in,
                           std::shared_ptr<EchoReference> reference_in)
    : shared(std::move(shared_in)),
      voice_ring(std::move(voice_ring_in)),
      denoiser(make_noise_suppressor()),
      step(double(input_rate) / double(VOICE_RATE)),
      probe(std::move(probe_in)) {
    if (probe) probe_seen = probe->request.load(std::memory_order_relaxed);
    if (reference_in) {
        canceller = make_echo_canceller();
        if (canceller) reference = EchoReferenceReader(std::move(reference_in));
    }
    // Audio-EQ-cookbook high-pass, 100 Hz, Q 0.707, computed in single precision.
    const float w0 = 2.0f * std::numbers::pi_v<float> * 100.0f / 48000.0f;
    const float cos_w0 = std::cos(w0);
    const float alpha = std::sin(w0) / (2.0f * 0.707f);
    const float a0 = 1.0f + alpha;
    b0 = (1.0f + cos_w0) / 2.0f / a0;
    b1 = -(1.0f + cos_w0) / a0;
    b2 = b0;
    a1 = -2.0f * cos_w0 / a0;
    a2 = (1.0f - alpha) / a0;
    threshold_db = shared->gate_db.load();
    threshold = std::pow(10.0f, threshold_db / 20.0f);
    pitch_tap = shared->pitch_tap;
}

MicProcessor::~MicProcessor() {
    if (holds_pitch_tap) pitch_tap->release();
}

void MicProcessor::process(const float* block, std::size_t count) {
    // Real-time: no allocation, no locks.
    process(block, count, canceller ? voice_timing::now_us() : 0);
}

void MicProcessor::process(const float* block, std::size_t count, std::uint64_t arrival_us) {
    // Real-time: no allocation, no locks.
    if (count == 0) return;
    // A zero rate would never move the phase forward.
    if (!(step > 0.0)) return;
    const float amount = std::clamp(shared->denoise.load(), 0.0f, 1.0f);
    const bool low_cut = shared->low_cut.load();
    const bool bypass = !(amount > BYPASS_BELOW);
    const bool cancel = canceller && shared->echo_cancel.load();
    suppressing = !bypass;
    if (probe) {
        const std::uint32_t request = probe->request.load(std::memory_order_acquire);
        if (request != probe_seen) {
            probe_seen = request;
            capture_fill = 0;
            capture_timed = false;
            capture_published = false;
        }
    }
    framing = cancel || !bypass;
    cancelling = cancel;
    // The block's last sample arrived at arrival_us; earlier ones by their distance from the end.
    const double us_per_input = step > 0.0 ? 1e6 / (step * double(VOICE_RATE)) : 0.0;
    if (!holds_pitch_tap) holds_pitch_tap = pitch_tap->try_claim();

    for (std::size_t i = 0; i < count; ++i) {
        const float x = block[i];
        while (phase < 1.0) {
            const float y = prev_input + float(phase) * (x - prev_input);
            // The latency check hears the microphone as it is, before any processing or the mute.
            if (capture_fill < LatencyProbe::CAPTURE_SAMPLES) probe->captured[capture_fill++] = y;
            // The filter always runs so its state is current when the low cut is switched on.
            const float o = b0 * y + z1;
            z1 = b1 * y - a1 * o + z2;
            z2 = b2 * y - a2 * o;
            const float s = low_cut ? o : y;
            ++produced;

            if (!framing) {
                frame_fill = 0;
                emit(s);
            } else {
                frame_in[frame_fill++] = s * PCM_SCALE;
                if (frame_fill == SUPPRESSOR_FRAME) {
                    frame_fill = 0;
                    if (cancel) {
                        const std::uint64_t end_us =
                            arrival_us - std::uint64_t(double(count - 1 - i) * us_per_input);
                        reference.frame(produced - 1, end_us, reference_frame.data(), CANCELLER_FRAME);
                        for (std::size_t k = 0; k < CANCELLER_FRAME; ++k)
                            cancel_buffer[k] = frame_in[k] * (1.0f / PCM_SCALE);
                        canceller->process_frame(cancel_buffer.data(), reference_frame.data(),
                                                 cancel_buffer.data());
                        for (std::size_t k = 0; k < CANCELLER_FRAME; ++k)
                            frame_in[k] = cancel_buffer[k] * PCM_SCALE;
                    }
                    if (bypass) {
                        for (std::size_t k = 0; k < SUPPRESSOR_FRAME; ++k)
                            emit(frame_in[k] * (1.0f / PCM_SCALE));
                    } else {
                        denoiser->process_frame(frame_in.data(), wet.data());
                        for (std::size_t k = 0; k < SUPPRESSOR_FRAME; ++k)
                            emit((wet[k] * amount + dry_delay[k] * (1.0f - amount)) * (1.0f / PCM_SCALE));
                    }
                    dry_delay = frame_in;
                }
            }
            phase += step;
        }
        phase -= 1.0;
        prev_input = x;
    }
}

void MicProcessor::emit(float v) {
    // Real-time: no allocation, no locks.
    EngineShared& s = *shared;
    const float magnitude = std::fabs(v);

    // fmax takes the other operand when one is NaN.
    peak = std::fmax(peak, magnitude);
    if (++peak_count == METER_PERIOD) {
        s.mic_level_db.store(20.0f * std::log10(std::fmax(peak, METER_FLOOR)));
        peak = 0.0f;
        peak_count = 0;
    }

    env = std::fmax(magnitude, env * ENVELOPE_DECAY);

    const float t = s.gate_db.load();
    if (t != threshold_db) {
        threshold_db = t;
        threshold = std::pow(10.0f, t / 20.0f);
    }
    bool open;
    float coefficient;
    if (t <= GATE_OFF_DB || env > threshold) {
        open = true;
        hold = GATE_HOLD;
        coefficient = GATE_ATTACK;
    } else {
        const std::uint32_t old = hold;
        hold = old > 0 ? old - 1 : 0;
        open = old > 1;
        coefficient = open ? GATE_ATTACK : GATE_RELEASE;
    }
    gain += ((open ? 1.0f : 0.0f) - gain) * coefficient;
    s.gate_open.store(open);

    const float out = s.mic_on.load() ? v * gain : 0.0f;
    // A full ring (the output side has stalled) drops the sample; the voice clock counts only the
    // samples the mixer will see.
    if (!voice_ring.push(out)) ++pushed;
    if (holds_pitch_tap) pitch_tap->push(out);
}

void MicProcessor::publish_clock(std::uint64_t now_us) {
    // Real-time: no allocation, no locks.
    // The newest input sample is still inside the chain: one sample of the interpolation, the frame
    // being collected (canceller or suppressor), the canceller's own lag and, with the suppressor,
    // its one-frame lag.
    const std::uint64_t inside = 1 + (framing ? frame_fill : 0) + (cancelling ? canceller->lag() : 0) +
                                 (suppressing ? SUPPRESSOR_FRAME : 0);
    shared->voice_clock.store(voice_timing::pack(now_us, pushed + inside), std::memory_order_release);

    // Latency check: the newest copied sample arrived now; the first one that many samples before.
    if (probe && capture_fill > 0 && !capture_timed) {
        capture_start_us = now_us - std::uint64_t(double(capture_fill - 1) * 1e6 / double(VOICE_RATE));
        capture_timed = true;
    }
    if (probe && capture_fill == LatencyProbe::CAPTURE_SAMPLES && capture_timed && !capture_published) {
        probe->capture_start_us.store(capture_start_us, std::memory_order_relaxed);
        probe->captured_request.store(probe_seen, std::memory_order_release);
        capture_published = true;
    }
    if (holds_pitch_tap) pitch_tap->publish(now_us, inside);
}
