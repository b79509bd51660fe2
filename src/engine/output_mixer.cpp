#include "engine/output_mixer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
// Voice latency window in 48 kHz samples, on top of max(frames per buffer, VOICE_MIN_BLOCK).
constexpr std::size_t VOICE_MIN_BLOCK = 480;
constexpr std::size_t VOICE_PREFILL_EXTRA = 240;   // start (and drop back) at block + 5 ms
constexpr std::size_t VOICE_DISCARD_EXTRA = 1680;  // drop when more than block + 35 ms is queued
// Direct voice: the largest reserve after underruns (two suppressor frames), and how many frames
// the surplus must have stayed queued before it is dropped (one second at 48 kHz).
constexpr std::size_t DIRECT_MAX_RESERVE = 960;
constexpr std::size_t DIRECT_TRIM_FRAMES = 48000;
// The trim: a window of at least a second of output; the guard starts at 2 ms over one buffer's
// need and widens by 2.5 ms after each underrun of a running voice, up to the fixed start margin.
constexpr std::size_t VOICE_GUARD_START = 96;
constexpr std::size_t VOICE_GUARD_STEP = 120;
constexpr std::size_t VOICE_GUARD_MAX = 720;
constexpr float SMOOTHING = 0.002f;  // share of the remaining distance per frame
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
                         VoiceConsumer voice_in, std::uint32_t device_rate_hz, unsigned channel_count,
                         std::shared_ptr<RecordTap> tap_in, std::shared_ptr<PreviewSlot> preview_in,
                         std::shared_ptr<LatencyProbe> probe_in,
                         std::shared_ptr<EchoReference> echo_reference_in)
    // At least two samples, so the delay arithmetic below stays defined for any reported rate.
    : echo_line(std::max<std::size_t>(2 * std::size_t(device_rate_hz), 2), 0.0f),
      shared(std::move(shared_in)),
      music(std::move(music_in)),
      voice(std::move(voice_in)),
      voice_step(device_rate_hz ? double(VOICE_RATE) / double(device_rate_hz) : 1.0),
      device_rate(float(device_rate_hz)),
      voice_guard(VOICE_GUARD_START),
      channels(std::max(channel_count, 1u)),
      tap(std::move(tap_in)),
      preview(std::move(preview_in)),
      probe(std::move(probe_in)) {
    if (probe) probe_seen = probe->request.load(std::memory_order_relaxed);
    if (tap) tap_ring = RingProducer<RecordFrame>(tap->ring);
    if (echo_reference_in) echo_reference = EchoReferenceWriter(std::move(echo_reference_in), device_rate_hz);
}

void OutputMixer::direct_voice_control(std::size_t A, std::size_t F) {
    // Real-time: no allocation, no locks.
    // Samples this buffer takes: the phase may carry one more across the buffer's start.
    const std::size_t need = std::size_t(std::ceil(double(F) * voice_step + voice_phase));
    if (!voice_running && A >= need + direct_reserve) voice_running = true;
    if (!voice_running) return;
    direct_low_surplus = std::min(direct_low_surplus, A > need ? A - need : 0);
    direct_frames += F;
    if (direct_frames >= DIRECT_TRIM_FRAMES) {
        // Voice that stayed queued for a whole second is latency nobody needs.
        if (direct_low_surplus > 0) voice_taken += voice.discard(direct_low_surplus);
        direct_low_surplus = std::numeric_limits<std::size_t>::max();
        direct_frames = 0;
    }
}

std::size_t OutputMixer::voice_start_level() const {
    const std::size_t B = std::max(last_frames, VOICE_MIN_BLOCK);
    return jitter_range ? std::min(B + VOICE_PREFILL_EXTRA, last_need + voice_guard + *jitter_range)
                        : B + VOICE_PREFILL_EXTRA;
}

std::optional<float> OutputMixer::pop_voice() {
    // Real-time: no allocation, no locks.
    std::optional<float> next = voice.pop();
    if (!next || fade_pos == fade_old.size()) return next;
    // Equal-gain linear fade over the set-aside samples: the voice moves forward by the trimmed
    // amount without a step in the waveform.
    const float w = float(fade_pos + 1) / float(fade_old.size() + 1);
    const float v = fade_old[fade_pos] * (1.0f - w) + *next * w;
    ++fade_pos;
    return v;
}

void OutputMixer::follow_voice_fill(std::size_t queued, std::size_t need) {
    // Real-time: no allocation, no locks.
    window_min = std::min(window_min, queued);
    window_max = std::max(window_max, queued);
    window_frames += last_frames;
    if (window_frames < std::size_t(device_rate)) return;

    jitter_range = window_max - window_min;
    const std::size_t keep = need + voice_guard;
    // What the whole window never needed; cut only when it is worth a crossfade and no fade runs.
    if (window_min > keep && window_min - keep >= fade_old.size() && fade_pos == fade_old.size()) {
        const std::size_t cut = window_min - keep;
        for (float& s : fade_old) s = voice.pop().value_or(0.0f);
        const std::size_t dropped = voice.discard(cut - fade_old.size());
        voice_taken += fade_old.size() + dropped;
        fade_pos = 0;
    }
    window_frames = 0;
    window_min = SIZE_MAX;
    window_max = 0;
}

void OutputMixer::render(float* buffer, std::size_t samples) {
    // Real-time: no allocation, no locks.
    EngineShared& s = *shared;
    const std::size_t C = channels;
    const std::size_t F = samples / C;
    last_frames = F;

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
    // The start level follows the measured jitter once a clean window has shown it; until then it
    // is the fixed block + 5 ms. Past the hard limit the fill drops in one step, as it always has.
    const std::size_t A = voice.queued();
    if (direct_voice) {
        direct_voice_control(A, F);
    } else {
        const std::size_t B = std::max(F, VOICE_MIN_BLOCK);
        const std::size_t need = std::size_t(std::ceil(double(F) * voice_step)) + 1;
        last_need = need;
        if (A >= voice_start_level() && !voice_running) voice_running = true;
        if (A > B + VOICE_DISCARD_EXTRA) {
            voice_taken += voice.discard(A - (B + VOICE_PREFILL_EXTRA));
            fade_pos = fade_old.size();
            window_frames = 0;
            window_min = SIZE_MAX;
            window_max = 0;
        } else if (voice_running && record_take == 0) {
            // Not during a take: the recorder lines the voice up by a delay it re-reads only every
            // quarter second, and a trim would move the voice against the music until then.
            follow_voice_fill(A, need);
        }
    }

    // Recorder: which take to copy, and how late the voice of this buffer is. The input callback's
    // newest sample (voice clock) sits (its index − voice_taken) samples behind the voice the first
    // frame takes, and arrived (now − its time) ago; frame f takes its voice f × voice_step samples
    // further on, f frames later, so the delay is the same for every frame of the buffer.
    float voice_delay_s = -1.0f;
    if (tap) {
        const std::uint32_t request = tap->request.load(std::memory_order_acquire);
        if (request != record_take) record_take = request;
        if (record_take != 0) {
            const std::uint64_t clock = s.voice_clock.load(std::memory_order_acquire);
            if (clock != 0) {
                namespace vt = voice_timing;
                const std::int64_t queued =
                    vt::wrapped_difference(vt::index_of(clock), voice_taken, vt::INDEX_BITS);
                const std::int64_t age_us =
                    vt::wrapped_difference(vt::now_us(), vt::time_of(clock), vt::TIME_BITS);
                voice_delay_s = float(double(age_us) * 1e-6 + double(queued) / double(VOICE_RATE));
            }
        }
        tap->buffer_frames.store(std::uint32_t(F), std::memory_order_relaxed);
    }

    // Preview of a finished take: a new request starts it from the beginning.
    if (preview) {
        const std::uint32_t request = preview->request.load(std::memory_order_acquire);
        if (request != preview_seen) {
            preview_seen = request;
            preview_pos = 0.0;
        }
        preview_track = preview->track.load(std::memory_order_acquire);
    }
    // Latency check: a new request starts the chirp at this buffer's first frame; the time of this
    // callback stands for the moment it went to the device.
    if (probe) {
        const std::uint32_t request = probe->request.load(std::memory_order_acquire);
        if (request != probe_seen) {
            probe_seen = request;
            chirp_pos = 0.0;
            probe->played_at_us.store(voice_timing::now_us(), std::memory_order_relaxed);
            probe->played.store(request, std::memory_order_release);
        }
    }

    const double preview_step = preview_track && preview_track->sample_rate
                                    ? double(preview_track->sample_rate) / double(device_rate)
                                    : 1.0;

    if (echo_reference) echo_reference.begin_buffer(voice_timing::now_us());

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
                if (std::optional<float> next = pop_voice()) {
                    voice_next = *next;
                    ++voice_taken;
                } else {
                    // Underrun: this frame ramps toward 0, then silence until prefill again. The
                    // guard widens so the trim leaves more, and the window starts over.
                    voice_running = false;
                    voice_next = 0.0f;
                    if (direct_voice) {
                        direct_reserve =
                            std::min(direct_reserve + 1 + std::size_t(std::ceil(double(F - f) * voice_step)),
                                     DIRECT_MAX_RESERVE);
                    } else {
                        voice_guard = std::min(voice_guard + VOICE_GUARD_STEP, VOICE_GUARD_MAX);
                        window_frames = 0;
                        window_min = SIZE_MAX;
                        window_max = 0;
                        fade_pos = fade_old.size();
                    }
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

        float music_left = m.left * gain_music;
        float music_right = m.right * gain_music;
        if (preview_track) {
            // The take already holds its volumes; it plays as recorded, in place of the backing track.
            const std::size_t n = preview_track->frames();
            const std::size_t i = std::size_t(preview_pos);
            if (i + 1 < n) {
                const float a = float(preview_pos - double(i));
                music_left =
                    preview_track->left[i] + (preview_track->left[i + 1] - preview_track->left[i]) * a;
                music_right =
                    preview_track->right[i] + (preview_track->right[i + 1] - preview_track->right[i]) * a;
                preview_pos += preview_step;
            } else {
                preview->finished.store(preview_seen, std::memory_order_release);
                preview_track = nullptr;
            }
        }

        if (record_take != 0) {
            if (tap_ring.push(RecordFrame{music_left, music_right, voiced, v, voice_delay_s}))
                tap->refused.fetch_add(1, std::memory_order_relaxed);
        }

        // The check's chirp, resampled from 48 kHz like the voice, on top of everything else.
        float chirp = 0.0f;
        if (chirp_pos < double(LatencyProbe::CHIRP_SAMPLES)) {
            const std::size_t i = std::size_t(chirp_pos);
            const float a = float(chirp_pos - double(i));
            const float next = i + 1 < LatencyProbe::CHIRP_SAMPLES ? probe->chirp[i + 1] : 0.0f;
            chirp = probe->chirp[i] + (next - probe->chirp[i]) * a;
            chirp_pos += voice_step;
        }

        const float left = soft_clip(music_left + voiced + chirp);
        const float right = soft_clip(music_right + voiced + chirp);
        if (echo_reference) echo_reference.push((left + right) * 0.5f);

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

    if (echo_reference) echo_reference.end_buffer();

    // Release: a writer that sees the take change has all of its frames in the tap.
    if (tap) {
        tap->active.store(record_take, std::memory_order_release);
        tap->callbacks.fetch_add(1, std::memory_order_release);
    }
    if (preview) preview->callbacks.fetch_add(1, std::memory_order_release);
}
