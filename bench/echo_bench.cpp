// The echo cancellers side by side in a simulated room. A real song (Wesnoth's "battle.ogg" from
// wesnoth-1.16-music, or the file given as the first argument) is rendered by the output side,
// handed over through the echo reference exactly as the output mixer does, played through a
// loudspeaker into a synthetic room (direct path 20–60 ms, early reflections, a velvet-noise tail)
// and captured by the microphone together with a synthetic singer. The microphone chain is the
// program's own MicProcessor; only the clocks are simulated (two device callbacks every 10 ms with
// jitter, output and input latency on top).
//
// Printed for each canceller:
//   ERLE       echo return loss enhancement, echo energy in the microphone over what is left of it,
//              over the last 5 s of 10 s of song alone, for each room delay
//   converge   time until the ERLE over 200 ms windows reaches 20 dB and stays there for 1 s
//   dt level   the voice's level in the output while the song plays too (double talk), against the
//              voice alone through the same chain: the projection of one on the other, in dB; with
//              the singer as loud as the echo (0 dB) and 10 dB louder
//   dt ERLE    the same run: what is left of the song while the singer sings
//   jump       after the output latency jumps by +30 ms mid-song: time until 20 dB again, and
//              the ERLE 3-6 s after the jump
//   restart    a fresh engine (new reference, new canceller) on 80 ms of latency instead of 30:
//              time to 20 dB, and the ERLE 3-6 s after the restart
//   cpu        time per 10 ms frame of the whole microphone chain, and as a share of a core
// and then, with the voice going back out of the speaker (the whole loop closed), whether it rings.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode/decode_file.h"
#include "engine/output_mixer.h"
#include "mic/echo_canceller.h"
#include "mic/mic_processor.h"
#include "rt/echo_reference.h"

namespace {

constexpr int RATE = 48000;
constexpr std::size_t BLOCK = 480;  // both simulated callbacks deliver 10 ms
constexpr const char* DEFAULT_SONG = "/usr/share/games/wesnoth/1.16/data/core/music/battle.ogg";

// ---- material ---------------------------------------------------------------------------------

// Mono 48 kHz song, `seconds` long from `from_s`; nothing if the file cannot be decoded.
std::optional<std::vector<float>> load_song(const std::filesystem::path& path, double from_s,
                                            double seconds) {
    auto track = decode_file(path);
    if (!track || track->sample_rate == 0 || track->frames() == 0) return std::nullopt;
    const double step = double(track->sample_rate) / RATE;
    std::vector<float> out(std::size_t(seconds * RATE));
    double pos = from_s * track->sample_rate;
    if (pos + double(out.size()) * step + 2 >= double(track->frames())) pos = 0.0;
    for (float& y : out) {
        const std::size_t i = std::size_t(pos);
        const float a = float(pos - double(i));
        if (i + 1 >= track->frames()) break;
        const float l = track->left[i] + (track->left[i + 1] - track->left[i]) * a;
        const float r = track->right[i] + (track->right[i + 1] - track->right[i]) * a;
        y = 0.5f * (l + r);
        pos += step;
    }
    return out;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to && i < v.size(); ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / double(std::max<std::size_t>(to - from, 1)));
}

void scale_to_rms(std::vector<float>& v, double target) {
    const double now = rms(v, 0, v.size());
    if (now > 0.0)
        for (float& x : v) x = float(x * target / now);
}

// A singer: a melody of sung vowels (harmonics with vibrato through three formants), phrases of
// 2.6 s with 0.9 s breaths between them, silent before `start_s`.
std::vector<float> singer(std::size_t n, double start_s) {
    std::vector<float> v(n, 0.0f);
    const double notes[] = {220.0, 247.0, 277.0, 294.0, 330.0, 294.0, 262.0, 247.0};
    const double formants[3][3] = {{800, 1200, 2500}, {400, 2000, 2600}, {600, 900, 2400}};  // a, e, o
    double phase = 0.0;
    std::mt19937 rng(7);
    std::normal_distribution<float> breath(0.0f, 1.0f);
    // Resonator states for the formants.
    double y1[3] = {}, y2[3] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / RATE - start_s;
        if (t < 0) continue;
        const double in_phrase = std::fmod(t, 3.5);
        const bool singing = in_phrase < 2.6;
        const std::size_t note = std::size_t(t / 0.325) % 8;
        const double f0 = notes[note] * (1.0 + 0.015 * std::sin(2 * std::numbers::pi * 5.5 * t));
        phase += f0 / RATE;
        phase -= std::floor(phase);
        // A glottal-like pulse train: a sawtooth softened by a second harmonic.
        double src = singing ? (2.0 * phase - 1.0) - 0.3 * std::sin(4 * std::numbers::pi * phase) : 0.0;
        src += 0.02 * breath(rng);
        const double attack = std::min(1.0, in_phrase / 0.05) * std::min(1.0, (2.6 - in_phrase) / 0.08);
        const double envelope = singing ? std::max(0.0, attack) : 0.0;
        const auto& f = formants[(std::size_t(t / 0.325) / 2) % 3];
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-std::numbers::pi * 120.0 / RATE);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * f[k] / RATE);
            const double y = src + c * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            sum += y * (k == 0 ? 1.0 : 0.5);
        }
        v[i] = float(sum * envelope);
    }
    return v;
}

// A room: loudspeaker and room in one impulse response. Direct path after delay_ms, a handful of
// early reflections within 25 ms after it, then a velvet-noise tail decaying with rt60_s.
std::vector<std::pair<std::size_t, float>> room(double delay_ms, double rt60_s, unsigned seed) {
    std::vector<std::pair<std::size_t, float>> taps;
    const std::size_t direct = std::size_t(delay_ms * RATE / 1000.0);
    taps.push_back({direct, 1.0f});
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 6; ++k) {
        const std::size_t at = direct + std::size_t((3.0 + 22.0 * u(rng)) * RATE / 1000.0);
        taps.push_back({at, float((u(rng) < 0.5 ? -1 : 1) * (0.5 - 0.06 * k))});
    }
    // Velvet noise: one signed tap in every 24-sample cell, 2000 per second.
    const double decay_per_s = std::log(1000.0) / rt60_s;  // 60 dB
    const std::size_t cell = 24, tail = std::size_t(std::min(0.4, rt60_s) * RATE);
    for (std::size_t c = 0; c * cell < tail; ++c) {
        const std::size_t at = direct + 240 + c * cell + std::size_t(u(rng) * cell);
        const double t = double(at - direct) / RATE;
        taps.push_back({at, float((u(rng) < 0.5 ? -1 : 1) * 0.35 * std::exp(-decay_per_s * t))});
    }
    return taps;
}

// x through the loudspeaker (a gentle 120 Hz high-pass) and the room.
std::vector<float> through_room(const std::vector<float>& x,
                                const std::vector<std::pair<std::size_t, float>>& taps) {
    std::vector<float> speaker(x.size());
    const float a = float(std::exp(-2 * std::numbers::pi * 120.0 / RATE));
    float prev_x = 0.0f, prev_y = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        prev_y = a * (prev_y + x[i] - prev_x);
        prev_x = x[i];
        speaker[i] = prev_y;
    }
    std::vector<float> y(x.size(), 0.0f);
    for (const auto& [at, g] : taps)
        for (std::size_t i = at; i < x.size(); ++i) y[i] += g * speaker[i - at];
    return y;
}

// ---- the simulated streams --------------------------------------------------------------------

struct Latency {
    double out_ms;  // rendered → played
    double in_ms;   // captured → delivered
};

struct Run {
    std::vector<float> out;   // the microphone chain's output, lined up with the capture
    std::vector<float> echo;  // the echo in the microphone, same timeline
    double cpu_us_per_frame = 0.0;
};

// Plays `song` through the room with `voice` on top. `latency` applies from the start; `jump_at_s`
// (if > 0) switches to `after` (the stream keeps running; only the latency moves); `restart_at_s`
// (if > 0) builds a new reference and microphone chain there and switches to `after`.
Run simulate(EchoCancellerKind kind, const std::vector<float>& song, const std::vector<float>& voice,
             const std::vector<std::pair<std::size_t, float>>& taps, Latency latency, Latency after,
             double jump_at_s, double restart_at_s, bool cancel = true) {
    const std::size_t n = song.size();
    const std::vector<float> wet = through_room(song, taps);
    Run run;
    run.out.assign(n, 0.0f);
    run.echo.assign(n, 0.0f);

    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    shared->gate_db.store(-80.0f);
    shared->low_cut.store(false);
    shared->denoise.store(0.0f);
    shared->echo_cancel.store(cancel);

    struct Chain {
        std::shared_ptr<EchoReference> reference;
        EchoReferenceWriter writer;
        std::unique_ptr<MicProcessor> mic;
        VoiceConsumer voice;
    };
    auto make_chain = [&] {
        Chain c;
        c.reference = make_echo_reference();
        c.writer = EchoReferenceWriter(c.reference, RATE);
        auto [tx, rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        c.voice = std::move(rx);
        c.mic = std::make_unique<MicProcessor>(shared, std::move(tx), RATE, nullptr, c.reference);
        return c;
    };
    setenv("TUNEVOX_ECHO_CANCELLER", echo_canceller_name(kind), 1);
    Chain chain = make_chain();

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(0.0, 2000.0);  // µs of scheduling delay
    std::normal_distribution<float> mic_noise(0.0f, 0.0003f);    // about −70 dBFS
    const std::uint64_t t0 = 10'000'000;                         // µs, any start
    std::size_t out_pos = 0;                                     // samples taken from the voice ring
    std::vector<float> block(BLOCK);
    double cpu_s = 0.0;
    std::size_t frames = 0;
    bool restarted = false;
    const std::size_t blocks = n / BLOCK;
    std::size_t k_out = 0, k_in = 0;
    // A chain's output starts where it was built.
    std::size_t chain_start = 0;
    while (k_in < blocks) {
        const double now_s = double(k_in * BLOCK) / RATE;
        const bool moved =
            (jump_at_s > 0 && now_s >= jump_at_s) || (restart_at_s > 0 && now_s >= restart_at_s);
        const Latency l = moved ? after : latency;
        if (restart_at_s > 0 && now_s >= restart_at_s && !restarted) {
            restarted = true;
            chain = make_chain();
            chain_start = k_in * BLOCK;
            out_pos = chain_start;
        }
        // Times of the next callbacks: output block k renders at k × 10 ms; input block k (captured
        // over [k, k+1) × 10 ms) is delivered in_ms after its end.
        const double t_out = double(k_out) * 10'000.0 + jitter(rng);
        const double t_in = double(k_in + 1) * 10'000.0 + l.in_ms * 1000.0 + jitter(rng);
        if (k_out < blocks && t_out <= t_in) {
            chain.writer.begin_buffer(t0 + std::uint64_t(t_out));
            for (std::size_t i = 0; i < BLOCK; ++i) chain.writer.push(song[k_out * BLOCK + i]);
            chain.writer.end_buffer();
            ++k_out;
            continue;
        }
        // Captured block: echo of what was rendered out_ms before it was played, plus the voice.
        const std::size_t lag = std::size_t(l.out_ms * RATE / 1000.0);
        for (std::size_t i = 0; i < BLOCK; ++i) {
            const std::size_t c = k_in * BLOCK + i;
            const float e = c >= lag ? wet[c - lag] : 0.0f;
            run.echo[c] = e;
            block[i] = e + voice[c] + mic_noise(rng);
        }
        const auto begin = std::chrono::steady_clock::now();
        chain.mic->process(block.data(), BLOCK, t0 + std::uint64_t(t_in));
        cpu_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++frames;
        while (std::optional<float> y = chain.voice.pop()) {
            // Frames come out in bursts but in order: output sample m is input sample m − 1 (the
            // interpolation's one sample).
            const std::size_t at = out_pos >= 1 ? out_pos - 1 : n;
            if (at < n && at >= chain_start) run.out[at] = *y;
            ++out_pos;
        }
        ++k_in;
    }
    run.cpu_us_per_frame = frames ? cpu_s * 1e6 / double(frames) : 0.0;
    return run;
}

// ERLE in dB over [from, to) seconds.
double erle(const Run& r, double from_s, double to_s) {
    const std::size_t a = std::size_t(from_s * RATE), b = std::size_t(to_s * RATE);
    const double e = rms(r.echo, a, b), o = rms(r.out, a, b);
    return 20.0 * std::log10(std::max(e, 1e-12) / std::max(o, 1e-12));
}

// Seconds from `from_s` until the ERLE over 200 ms windows reaches 20 dB and stays there for 1 s;
// negative when it never does before `to_s`.
double time_to_20db(const Run& r, double from_s, double to_s) {
    const double w = 0.2;
    for (double t = from_s; t + 1.0 + w <= to_s; t += 0.05) {
        bool held = true;
        for (double u = t; u < t + 1.0 && held; u += 0.05) held = erle(r, u, u + w) >= 20.0;
        if (held) return t - from_s;
    }
    return -1.0;
}

// 20 log10 of the projection of `with` on `alone` over [from, to) seconds: the voice's level in the
// double-talk output against the voice alone through the same chain.
double projection_db(const std::vector<float>& with, const std::vector<float>& alone, double from_s,
                     double to_s) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = std::size_t(from_s * RATE); i < std::size_t(to_s * RATE) && i < with.size(); ++i) {
        num += double(with[i]) * alone[i];
        den += double(alone[i]) * alone[i];
    }
    return 20.0 * std::log10(std::max(num / std::max(den, 1e-20), 1e-6));
}

std::string seconds(double s) {
    char text[32];
    if (s < 0)
        std::snprintf(text, sizeof text, "never");
    else
        std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// The closed loop: the microphone's voice goes back out of the speaker at `voice_volume` (with
// the song under it), through the room and into the microphone again. The singer sings for the
// first two seconds only; returns the output's level (dBFS) over the last two of six seconds, when
// only the loop itself and the song can keep anything going. Above a loop gain of one it rings up
// to the limiter.
double ringing_db(std::optional<EchoCancellerKind> kind, const std::vector<float>& song,
                  const std::vector<float>& voice, const std::vector<std::pair<std::size_t, float>>& taps,
                  float voice_volume) {
    const std::size_t n = std::size_t(6 * RATE);
    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    shared->gate_db.store(-80.0f);
    shared->low_cut.store(false);
    shared->echo_cancel.store(kind.has_value());
    if (kind) setenv("TUNEVOX_ECHO_CANCELLER", echo_canceller_name(*kind), 1);
    auto reference = make_echo_reference();
    EchoReferenceWriter writer(reference, RATE);
    auto [tx, rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    MicProcessor mic(shared, std::move(tx), RATE, nullptr, reference);
    std::vector<float> speaker(n, 0.0f), block(BLOCK);
    // The speaker's 120 Hz high-pass, as in through_room.
    const float a = float(std::exp(-2 * std::numbers::pi * 120.0 / RATE));
    float hp_x = 0.0f, hp_y = 0.0f;
    const std::size_t out_lag = std::size_t(0.020 * RATE);  // rendered → played
    const std::uint64_t t0 = 10'000'000;
    bool voice_running = false;
    for (std::size_t k = 0; k + 1 < n / BLOCK; ++k) {
        // Output callback at k × 10 ms: the song quietly under the voice, as the mixer sends it.
        writer.begin_buffer(t0 + k * 10'000);
        if (!voice_running && rx.queued() >= 720) voice_running = true;
        for (std::size_t i = 0; i < BLOCK; ++i) {
            float v = 0.0f;
            if (voice_running) {
                if (std::optional<float> y = rx.pop())
                    v = *y;
                else
                    voice_running = false;
            }
            const float out = soft_clip(0.3f * song[k * BLOCK + i] + voice_volume * v);
            writer.push(out);
            hp_y = a * (hp_y + out - hp_x);
            hp_x = out;
            if (k * BLOCK + i + out_lag < n) speaker[k * BLOCK + i + out_lag] = hp_y;
        }
        writer.end_buffer();
        // Input callback 10 ms later: the room's answer to what has been played, and the singer.
        for (std::size_t i = 0; i < BLOCK; ++i) {
            const std::size_t c = k * BLOCK + i;
            float e = 0.0f;
            for (const auto& [at, g] : taps)
                if (c >= at) e += g * speaker[c - at];
            block[i] = e + (c < std::size_t(2 * RATE) ? voice[c + std::size_t(4 * RATE)] : 0.0f);
        }
        mic.process(block.data(), BLOCK, t0 + (k + 1) * 10'000 + 10'000);
    }
    std::vector<float> last(speaker.end() - std::ptrdiff_t(2 * RATE), speaker.end());
    return 20.0 * std::log10(std::max(rms(last, 0, last.size()), 1e-9));
}

std::string db(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", v);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path song_path = argc > 1 ? argv[1] : DEFAULT_SONG;
    const double length_s = 12.0;
    auto song = load_song(song_path, 30.0, length_s);
    if (!song) {
        std::fprintf(stderr, "echo_bench: cannot decode %s (install wesnoth-1.16-music or give a song)\n",
                     song_path.c_str());
        return 1;
    }
    // The mixer's music volume (0.8) on a song mastered near full scale.
    scale_to_rms(*song, 0.12);
    const std::size_t n = song->size();
    const std::vector<float> silence(n, 0.0f);
    std::vector<float> voice = singer(n, 4.0);
    // The singer as loud in the microphone as the song coming back from the speakers (0 dB).
    const double voice_rms = 0.05;
    {
        const double sung = rms(voice, std::size_t(4.0 * RATE), n);
        for (float& x : voice) x = float(x * voice_rms / sung);
    }
    std::printf("song: %s, %.0f s from 0:30, RMS %.3f; singer from 4 s, RMS %.3f while singing\n",
                song_path.filename().c_str(), length_s, rms(*song, 0, n), voice_rms);
    std::printf(
        "room: direct path 20/40/60 ms, six reflections, velvet tail RT60 0.3 s; speaker level set so\n"
        "the echo in the microphone has the voice's RMS (0 dB); callbacks every 10 ms, 0-2 ms jitter\n\n");

    const Latency usual{20.0, 10.0};  // 30 ms of device and server latency
    std::printf(
        "| canceller | room delay | ERLE (5-10 s) | converge | dt level 0 dB | dt level +10 dB | dt ERLE | "
        "jump +30 ms | restart (80 ms) | cpu per 10 ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (EchoCancellerKind kind :
         {EchoCancellerKind::webrtc, EchoCancellerKind::speex, EchoCancellerKind::chained}) {
        for (double delay_ms : {20.0, 40.0, 60.0}) {
            const auto taps = room(delay_ms, 0.3, 11);
            // Speaker level: the echo at the microphone as loud as the singer.
            std::vector<std::pair<std::size_t, float>> scaled = taps;
            {
                const std::vector<float> probe = through_room(*song, taps);
                const double g = voice_rms / rms(probe, 0, n);
                for (auto& [at, v] : scaled) v = float(v * g);
            }
            const Run alone = simulate(kind, *song, silence, scaled, usual, usual, 0, 0);
            const Run voice_only = simulate(kind, silence, voice, scaled, usual, usual, 0, 0);
            const Run both = simulate(kind, *song, voice, scaled, usual, usual, 0, 0);
            // The singer 10 dB above the song in the microphone (close to the microphone).
            std::vector<float> loud(voice);
            for (float& x : loud) x *= 3.1623f;
            const Run loud_only = simulate(kind, silence, loud, scaled, usual, usual, 0, 0);
            const Run loud_both = simulate(kind, *song, loud, scaled, usual, usual, 0, 0);
            const Run jump = simulate(kind, *song, silence, scaled, usual, {50.0, 10.0}, 6.0, 0);
            const Run restart = simulate(kind, *song, silence, scaled, usual, {60.0, 20.0}, 0, 6.0);
            // Double talk: what is left of the song while singing is the output minus the voice part.
            std::vector<float> residual(n);
            for (std::size_t i = 0; i < n; ++i) residual[i] = both.out[i] - voice_only.out[i];
            Run dt{residual, both.echo, 0.0};
            std::printf(
                "| %s | %.0f ms | %.1f dB | %s | %+.2f dB | %+.2f dB | %.1f dB | %s | %s | %.0f µs (%.1f %%) "
                "|\n",
                echo_canceller_name(kind), delay_ms, erle(alone, 5.0, 10.0),
                seconds(time_to_20db(alone, 0.0, 10.0)).c_str(),
                projection_db(both.out, voice_only.out, 6.0, 11.5),
                projection_db(loud_both.out, loud_only.out, 6.0, 11.5), erle(dt, 6.0, 11.5),
                (seconds(time_to_20db(jump, 6.0, 11.9)) + ", " + db(erle(jump, 9.0, 12.0))).c_str(),
                (seconds(time_to_20db(restart, 6.0, 11.9)) + ", " + db(erle(restart, 9.0, 12.0))).c_str(),
                alone.cpu_us_per_frame, alone.cpu_us_per_frame / 100.0);
            std::fflush(stdout);
        }
    }

    // Ringing: the room returns the voice at half its power gain (the taps' root sum of squares is
    // 0.5), so without a canceller the loop holds at "목소리" 100 % and rings at 300 % (gain 1.5).
    std::printf(
        "\nringing: output level over the last 2 of 4 s after the singer stopped (the song alone, at "
        "30 %%, is about -29 dBFS); room (40 ms, RT60 0.3 s) of loop gain 0.5 at 목소리 100 %%\n\n"
        "| canceller | 목소리 100 %% | 목소리 300 %% |\n|---|---|---|\n");
    auto taps = room(40.0, 0.3, 11);
    {
        double sum = 0.0;
        for (const auto& [at, g] : taps) sum += double(g) * g;
        for (auto& [at, g] : taps) g = float(g * 0.5 / std::sqrt(sum));
    }
    const std::optional<EchoCancellerKind> kinds[] = {std::nullopt, EchoCancellerKind::webrtc,
                                                      EchoCancellerKind::speex, EchoCancellerKind::chained};
    for (const auto& kind : kinds) {
        std::printf("| %s | %.1f dBFS | %.1f dBFS |\n", kind ? echo_canceller_name(*kind) : "off",
                    ringing_db(kind, *song, voice, taps, 1.0f), ringing_db(kind, *song, voice, taps, 3.0f));
        std::fflush(stdout);
    }
    return 0;
}
