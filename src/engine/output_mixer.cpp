#include "engine/output_mixer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
// Voice latency window in 48 kHz samples, on top of max(frames per buffer, VOICE_MIN_BLOCK).
constexpr std::size_t VOICE_MIN_BLOCK = 480;
constexpr std::size_t VOICE_PREFILL_EXTRA = 240;   // start (and drop back) at block + 5 ms
constexpr std::size_t VOICE_DISCARD_EXTRA = 1680;  // drop when more than block + 35 ms is queued
constexpr float SMOOTHING = 0.002f;                // share of the remaining distance per frame
constexpr float ECHO_LOWPASS = 0.45f;
constexpr float ECHO_MAX_FEEDBACK = 0.85f;
// Keeps the feedback loop out of denormal range once the voice stops.
constexpr float DENORMAL_GUARD = 1e-20f;
}  // namespace

float soft_clip(float x) {
    float magnitude = std::fabs(x);
    if (magnitude < 0.8f) return x;
    return std::copysign(0.8f + 0.2f * std::tanh((magnitude - 0.8f) / 0.2f), x);
}

OutputMixer::OutputMixer(std::shared_ptr<EngineShared> shared_in, MusicConsumer music_in,
                         VoiceConsumer voice_in, std::uint32_t device_rate_hz, unsigned channel_count)
    // At least two samples, so the delay arithmetic below stays defined for any reported rate.
    : echo_line(std::max<std::size_t>(2 * std::size_t(device_rate_hz), 2), 0.0f),
      shared(std::move(shared_in)),
      music(std::move(music_in)),
      voice(std::move(voice_in)),
      voice_step(device_rate_hz ? double(VOICE_RATE) / double(device_rate_hz) : 1.0),
      device_rate(float(device_rate_hz)),
      channels(std::max(channel_count, 1u)) {}

void OutputMixer::render(float* buffer, std::size_t samples) {
    // Real-time: no allocation, no locks.
    EngineShared& s = *shared;
    const std::size_t C = channels;
    const std::size_t F = samples / C;

    // 1. Flush handshake: empty the music ring before the worker refills it from a new position.
    // Acquire pairs with the worker's increment, so every frame it queued before asking is seen
    // (and discarded) here.
    std::uint32_t request = s.flush_request.load_acquire();
    if (request != seen_flush) {
        music.discard_all();
        seen_flush = request;
        s.flush_ack.store(request);
    }

    // 2. One snapshot of the controls for the whole buffer.
    const bool playing = s.playing.load();
    const float bgm_volume = s.bgm_volume.load();
    const float voice_volume = s.voice_volume.load();
    const float echo_level = s.echo_level.load();
    const float echo_interval_ms = s.echo_interval_ms.load();
    const float echo_repeat = s.echo_repeat.load();

    // 3. Echo delay t in samples (1 … len − 1) and feedback r.
    const std::size_t len = echo_line.size();
    const float delay = echo_interval_ms * device_rate / 1000.0f;
    std::size_t d = 0;
    if (delay >= float(len))
        d = len;  // saturates; only the min below matters
    else if (delay > 0.0f)
        d = std::size_t(delay);  // truncation; negative and NaN give 0
    const std::size_t t = d == 0 ? 1 : std::min(d, len - 1);
    // fmax/fmin take the number when the other operand is NaN, so a NaN setting acts as 0.
    const float r = std::fmin(std::fmax(echo_repeat, 0.0f), ECHO_MAX_FEEDBACK);

    // 4. Voice latency: start at the prefill level, drop back to it when too much has queued up.
    const std::size_t A = voice.queued();
    const std::size_t B = std::max(F, VOICE_MIN_BLOCK);
    if (A >= B + VOICE_PREFILL_EXTRA && !voice_running) voice_running = true;
    if (A > B + VOICE_DISCARD_EXTRA) voice.discard(A - (B + VOICE_PREFILL_EXTRA));

    // 5. Frames.
    for (std::size_t f = 0; f < F; ++f) {
        StereoFrame m;
        if (playing) {
            if (std::optional<StereoFrame> popped = music.pop()) m = *popped;
        }

        float v = 0.0f;
        if (voice_running) {
            voice_phase += voice_step;
            while (voice_phase >= 1.0) {
                voice_phase -= 1.0;
                voice_prev = voice_next;
                if (std::optional<float> next = voice.pop()) {
                    voice_next = *next;
                } else {
                    // Underrun: this frame ramps toward 0, then silence until prefill again.
                    voice_running = false;
                    voice_next = 0.0f;
                }
            }
            v = voice_prev + (voice_next - voice_prev) * float(voice_phase);
        }

        gain_music += (bgm_volume - gain_music) * SMOOTHING;
        gain_voice += (voice_volume - gain_voice) * SMOOTHING;
        echo_gain += (echo_level - echo_gain) * SMOOTHING;

        const std::size_t k = echo_pos >= t ? echo_pos - t : echo_pos + len - t;
        echo_lp += (echo_line[k] - echo_lp) * ECHO_LOWPASS;
        const float dry = v * gain_voice;
        echo_line[echo_pos] = r * echo_lp + dry + DENORMAL_GUARD;
        echo_pos = echo_pos + 1 == len ? 0 : echo_pos + 1;
        const float voiced = dry + echo_gain * echo_lp;

        const float left = soft_clip(m.left * gain_music + voiced);
        const float right = soft_clip(m.right * gain_music + voiced);

        float* out = buffer + f * C;
        if (C == 1) {
            out[0] = (left + right) * 0.5f;
        } else {
            out[0] = left;
            out[1] = right;
            for (std::size_t c = 2; c < C; ++c) out[c] = 0.0f;
        }
    }
    // A device never hands over a partial frame; should one appear, it is silence, not garbage.
    for (std::size_t i = F * C; i < samples; ++i) buffer[i] = 0.0f;
}
