// Transient and round-trip quality of our Stretcher against Rubber Band (R2 real-time, R2 offline,
// R3 real-time) and SoundTouch, in one run, all at 44.1 kHz in and out:
//
// - on noise bursts (4 ms decay, every 0.37 s) and on a real drum loop (the Amen break of the
//   sonic-pi-samples package; skipped with a note when it is not installed), at tempo 0.8, key +3
//   and key -3: onset sharpness (energy in the 5 ms after each onset ÷ energy in ±10 ms), pre-echo
//   (energy in the 10 ms before ÷ ±10 ms, dB) and the peak level against the source (dB);
// - on synthetic music, the spectral distance of two round trips (key +3 then -3; tempo 0.8 then
//   1.25) to the source: the mean over STFT frames of the RMS difference of the dB spectra.
//
// Each output is aligned once as a whole (known start delay, then the lag that best matches its
// energy envelope to the ideally stretched source's), so an onset that a processor moves counts
// against it. Onsets are measured where the source's onsets fall on the ideal time line.
// Usage: transient_bench [--ours] [drum loop file]

#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "decode/decode_file.h"
#include "stretch/stretcher.h"

namespace {

constexpr std::uint32_t RATE = 44100;
constexpr const char* DRUM_LOOP = "/usr/share/sonic-pi/samples/loop_amen_full.flac";

struct Signal {
    std::vector<float> left, right;
    std::size_t frames() const { return left.size(); }
};

struct Setting {
    const char* name;
    float tempo, key;
    double length_factor() const { return 1.0 / tempo; }
};

// A stereo stretcher: input, tempo and key in, stereo output aligned to the input's start.
using Processor = std::function<Signal(const Signal&, float tempo, float key)>;

Signal ours(const Signal& in, float tempo, float key) {
    auto track = std::make_shared<DecodedTrack>();
    track->left = in.left;
    track->right = in.right;
    track->sample_rate = RATE;
    Stretcher s(track);
    s.seek(0.0);
    const auto frames = std::size_t(std::llround(double(in.frames()) / double(tempo)));
    std::vector<float> block(2 * 512);
    Signal out;
    for (std::size_t done = 0; done < frames; done += 512) {
        s.process(block.data(), 512, 1.0f, tempo, key, RATE);
        for (std::size_t i = 0; i < 512 && done + i < frames; ++i) {
            out.left.push_back(block[2 * i]);
            out.right.push_back(block[2 * i + 1]);
        }
    }
    return out;
}

Signal rubberband(const Signal& in, float tempo, float key, bool offline, bool finer) {
    using RB = RubberBand::RubberBandStretcher;
    RB::Options options = (offline ? RB::OptionProcessOffline : RB::OptionProcessRealTime) |
                          (finer ? RB::OptionEngineFiner : 0);
    RB rb(RATE, 2, options, 1.0 / tempo, std::pow(2.0, key / 12.0));
    constexpr std::size_t BLOCK = 512;
    rb.setMaxProcessSize(BLOCK);
    if (offline) {
        rb.setExpectedInputDuration(in.frames());
        for (std::size_t pos = 0; pos < in.frames(); pos += BLOCK) {
            const std::size_t n = std::min(BLOCK, in.frames() - pos);
            const float* ch[2] = {in.left.data() + pos, in.right.data() + pos};
            rb.study(ch, n, pos + n == in.frames());
        }
    }
    Signal out;
    std::vector<float> l(16384), r(16384);
    float* o[2] = {l.data(), r.data()};
    auto drain = [&] {
        while (rb.available() > 0) {
            const std::size_t got = rb.retrieve(o, std::min(std::size_t(rb.available()), l.size()));
            out.left.insert(out.left.end(), l.begin(), l.begin() + std::ptrdiff_t(got));
            out.right.insert(out.right.end(), r.begin(), r.begin() + std::ptrdiff_t(got));
        }
    };
    // Real time: the documented start pad and start delay put the output on the input's time line.
    std::size_t delay = 0;
    if (!offline) {
        std::vector<float> pad(rb.getPreferredStartPad(), 0.0f);
        for (std::size_t pos = 0; pos < pad.size(); pos += BLOCK) {
            const std::size_t n = std::min(BLOCK, pad.size() - pos);
            const float* ch[2] = {pad.data() + pos, pad.data() + pos};
            rb.process(ch, n, false);
            drain();
        }
        delay = rb.getStartDelay();
    }
    for (std::size_t pos = 0; pos < in.frames(); pos += BLOCK) {
        const std::size_t n = std::min(BLOCK, in.frames() - pos);
        const float* ch[2] = {in.left.data() + pos, in.right.data() + pos};
        rb.process(ch, n, pos + n == in.frames());
        drain();
    }
    drain();
    delay = std::min(delay, out.frames());
    out.left.erase(out.left.begin(), out.left.begin() + std::ptrdiff_t(delay));
    out.right.erase(out.right.begin(), out.right.begin() + std::ptrdiff_t(delay));
    return out;
}

Signal soundtouch_run(const Signal& in, float tempo, float key) {
    soundtouch::SoundTouch st;
    st.setChannels(2);
    st.setSampleRate(RATE);
    st.setTempo(tempo);
    st.setPitchSemiTones(key);
    std::vector<float> inter(2 * in.frames());
    for (std::size_t i = 0; i < in.frames(); ++i) {
        inter[2 * i] = in.left[i];
        inter[2 * i + 1] = in.right[i];
    }
    std::vector<float> buf(2 * 16384);
    std::vector<float> all;
    for (std::size_t pos = 0; pos < in.frames(); pos += 512) {
        const std::size_t n = std::min<std::size_t>(512, in.frames() - pos);
        st.putSamples(inter.data() + 2 * pos, unsigned(n));
        while (unsigned got = st.receiveSamples(buf.data(), 16384))
            all.insert(all.end(), buf.begin(), buf.begin() + 2 * got);
    }
    st.flush();
    while (unsigned got = st.receiveSamples(buf.data(), 16384))
        all.insert(all.end(), buf.begin(), buf.begin() + 2 * got);
    Signal out;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        out.left.push_back(all[i]);
        out.right.push_back(all[i + 1]);
    }
    return out;
}

// Noise bursts decaying by e every 4 ms, one every 0.37 s, the same on both channels.
Signal bursts(double seconds, std::vector<std::size_t>& onsets) {
    Signal s;
    const auto frames = std::size_t(seconds * RATE);
    s.left.assign(frames, 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto period = std::size_t(0.37 * RATE);
    for (std::size_t start = period / 2; start + period <= frames; start += period) {
        onsets.push_back(start);
        for (std::size_t i = 0; i < std::size_t(0.1 * RATE); ++i)
            s.left[start + i] = 0.5f * noise(rng) * float(std::exp(-double(i) / (0.004 * RATE)));
    }
    s.right = s.left;
    return s;
}

// Harmonic notes with attacks over a bass line and a little noise (as in stretch_bench).
Signal music(double seconds) {
    Signal s;
    const auto frames = std::size_t(seconds * RATE);
    s.left.resize(frames);
    s.right.resize(frames);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double notes[] = {0, 4, 7, 12, 9, 5, 2, 7};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / RATE;
        const int beat = int(t / 0.25);
        const double since = t - beat * 0.25;
        const double fm = 330.0 * std::pow(2.0, notes[beat % 8] / 12.0);
        const double fb = 82.5 * std::pow(2.0, notes[(beat / 4) % 8] / 12.0);
        double melody = 0.0, bass = 0.0;
        for (int h = 1; h <= 6; ++h) {
            melody += std::sin(2 * std::numbers::pi * fm * h * t) / h;
            bass += std::sin(2 * std::numbers::pi * fb * h * t + h) / (h * h);
        }
        melody *= 0.15 * std::min(since / 0.005, 1.0) * std::exp(-6.0 * since);
        bass *= 0.25 * std::exp(-1.5 * (t - (beat / 4) * 1.0));
        s.left[i] = float(0.7 * melody + 0.3 * bass) + noise(rng);
        s.right[i] = float(0.3 * melody + 0.7 * bass) + noise(rng);
    }
    return s;
}

std::vector<float> mono(const Signal& s) {
    std::vector<float> m(s.frames());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = 0.5f * (s.left[i] + s.right[i]);
    return m;
}

// Onsets of a real recording: 1 ms energy blocks rising 10 dB above the mean of the 20 ms before,
// and within 30 dB of the loudest block; at least 50 ms apart. Refined to the first sample above a
// tenth of the block's peak.
std::vector<std::size_t> find_onsets(const std::vector<float>& x) {
    constexpr std::size_t B = RATE / 1000;
    std::vector<double> e(x.size() / B);
    for (std::size_t b = 0; b < e.size(); ++b)
        for (std::size_t i = 0; i < B; ++i) e[b] += double(x[b * B + i]) * x[b * B + i];
    const double loudest = *std::max_element(e.begin(), e.end());
    std::vector<std::size_t> onsets;
    for (std::size_t b = 20; b < e.size(); ++b) {
        double before = 0.0;
        for (std::size_t k = b - 20; k < b; ++k) before += e[k];
        before /= 20.0;
        if (e[b] > 10.0 * before && e[b] > loudest * 1e-3 &&
            (onsets.empty() || b * B > onsets.back() + RATE / 20)) {
            float peak = 0.0f;
            for (std::size_t i = 0; i < B; ++i) peak = std::max(peak, std::fabs(x[b * B + i]));
            std::size_t at = b * B - B;
            while (std::fabs(x[at]) < 0.1f * peak) ++at;
            onsets.push_back(at);
        }
    }
    return onsets;
}

// Lag (output frames) that best matches the output's energy envelope (16-frame sums every 4 frames)
// to the ideal one (the source's, time-scaled by factor), searched within ±max_lag in steps of 4
// frames, then refined to single frames.
std::ptrdiff_t best_lag(const std::vector<float>& out, const std::vector<float>& src, double factor,
                        std::ptrdiff_t max_lag) {
    constexpr std::size_t W = 16, STEP = 4;
    auto env = [](const std::vector<float>& x, std::size_t i) {
        double e = 0.0;
        for (std::size_t k = i; k < std::min(x.size(), i + W); ++k) e += double(x[k]) * x[k];
        return e;
    };
    const std::size_t n = std::min(out.size(), std::size_t(double(src.size()) * factor));
    std::vector<double> ideal(n / STEP);
    for (std::size_t i = 0; i < ideal.size(); ++i)
        ideal[i] = env(src, std::size_t(double(i * STEP) / factor));
    std::vector<double> got(out.size());  // envelope of the output at every frame
    for (std::size_t i = 0; i < out.size(); ++i) got[i] = env(out, i);
    auto score = [&](std::ptrdiff_t lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i < ideal.size(); ++i) {
            const std::ptrdiff_t j = std::ptrdiff_t(i * STEP) + lag;
            if (j < 0 || std::size_t(j) >= got.size()) continue;
            sum += ideal[i] * got[std::size_t(j)];
        }
        return sum;
    };
    std::ptrdiff_t best = 0;
    double best_score = -1.0;
    for (std::ptrdiff_t lag = -max_lag; lag <= max_lag; lag += std::ptrdiff_t(STEP))
        if (double sc = score(lag); sc > best_score) best_score = sc, best = lag;
    const std::ptrdiff_t coarse = best;
    for (std::ptrdiff_t lag = coarse - 3; lag <= coarse + 3; ++lag)
        if (double sc = score(lag); sc > best_score) best_score = sc, best = lag;
    return best;
}

struct Transient {
    double sharpness = 0.0, pre_echo_db = 0.0, peak_db = 0.0;
};

// At each onset o (output frames): E[o, o+5 ms) and E[o-10 ms, o) against E[o-10 ms, o+10 ms),
// summed over all onsets; the peak within ±10 ms against the source's, averaged in dB.
Transient measure(const std::vector<float>& out, std::ptrdiff_t lag, const std::vector<float>& src,
                  const std::vector<std::size_t>& src_onsets, double factor) {
    const std::ptrdiff_t ms = RATE / 1000;
    double after = 0.0, before = 0.0, all = 0.0, peak_db = 0.0;
    int counted = 0;
    for (std::size_t so : src_onsets) {
        const std::ptrdiff_t o = std::ptrdiff_t(std::llround(double(so) * factor)) + lag;
        if (o < 10 * ms || o + 10 * ms > std::ptrdiff_t(out.size())) continue;
        if (std::ptrdiff_t(so) < 10 * ms || std::ptrdiff_t(so) + 10 * ms > std::ptrdiff_t(src.size()))
            continue;
        float peak = 0.0f, src_peak = 0.0f;
        for (std::ptrdiff_t i = -10 * ms; i < 10 * ms; ++i) {
            const double v = out[std::size_t(o + i)];
            all += v * v;
            if (i < 0) before += v * v;
            if (i >= 0 && i < 5 * ms) after += v * v;
            peak = std::max(peak, std::fabs(out[std::size_t(o + i)]));
            src_peak = std::max(src_peak, std::fabs(src[std::size_t(std::ptrdiff_t(so) + i)]));
        }
        peak_db += 20.0 * std::log10((peak + 1e-12) / (src_peak + 1e-12));
        ++counted;
    }
    Transient t;
    t.sharpness = after / (all + 1e-30);
    t.pre_echo_db = 10.0 * std::log10(before / (all + 1e-30) + 1e-12);
    t.peak_db = counted ? peak_db / counted : 0.0;
    return t;
}

// Mean over frames (2048-point Hann, hop 1024) of the RMS over bins of the difference of the dB
// spectra, floored 80 dB below each signal's loudest bin; the first and last half second are left out.
double spectral_distance(const std::vector<float>& a, const std::vector<float>& b) {
    constexpr std::size_t N = 2048, HOP = 1024, BINS = 256;  // bins up to 5.5 kHz, every 4th
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<std::vector<double>> sa, sb;
    static const std::vector<std::complex<float>> basis = [] {
        std::vector<std::complex<float>> t(BINS * N);
        for (std::size_t k = 0; k < BINS; ++k)
            for (std::size_t i = 0; i < N; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / N);
                t[k * N + i] = std::complex<float>(
                    std::polar(w, -2.0 * std::numbers::pi * double((4 * k + 4) * i % N) / N));
            }
        return t;
    }();
    auto spectrum = [&](const std::vector<float>& x, std::size_t at) {
        std::vector<double> mags(BINS);
        for (std::size_t k = 0; k < BINS; ++k) {
            float re = 0.0f, im = 0.0f;
            const std::complex<float>* row = &basis[k * N];
            for (std::size_t i = 0; i < N; ++i) {
                re += row[i].real() * x[at + i];
                im += row[i].imag() * x[at + i];
            }
            mags[k] = 10.0 * std::log10(double(re) * re + double(im) * im + 1e-24);
        }
        return mags;
    };
    for (std::size_t at = RATE / 2; at + N + RATE / 2 < n; at += 4 * HOP) {
        sa.push_back(spectrum(a, at));
        sb.push_back(spectrum(b, at));
    }
    auto top = [](const std::vector<std::vector<double>>& s) {
        double m = -1e9;
        for (const auto& f : s)
            for (double v : f) m = std::max(m, v);
        return m;
    };
    const double fa = top(sa) - 80.0, fb = top(sb) - 80.0;
    double total = 0.0;
    for (std::size_t f = 0; f < sa.size(); ++f) {
        double sq = 0.0;
        for (std::size_t k = 0; k < BINS; ++k) {
            const double d = std::max(sa[f][k], fa) - std::max(sb[f][k], fb);
            sq += d * d;
        }
        total += std::sqrt(sq / BINS);
    }
    return sa.empty() ? 0.0 : total / double(sa.size());
}

// Shifts the output by lag frames (positive: drop the first lag frames) so it lines up with the source.
std::vector<float> shifted(const std::vector<float>& x, std::ptrdiff_t lag) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = 0; i < y.size(); ++i) {
        const std::ptrdiff_t j = std::ptrdiff_t(i) + lag;
        if (j >= 0 && std::size_t(j) < x.size()) y[i] = x[std::size_t(j)];
    }
    return y;
}

}  // namespace

int main(int argc, char** argv) {
    // --ours: only our Stretcher (quicker while tuning).
    bool only_ours = false;
    std::string loop_path = DRUM_LOOP;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--ours")
            only_ours = true;
        else
            loop_path = argv[i];
    }
    struct Named {
        const char* name;
        Processor run;
    };
    const Named processors[] = {
        {"tunevox", ours},
        {"rubberband-R2-rt",
         [](const Signal& s, float t, float k) { return rubberband(s, t, k, false, false); }},
        {"rubberband-R2-off",
         [](const Signal& s, float t, float k) { return rubberband(s, t, k, true, false); }},
        {"rubberband-R3-rt",
         [](const Signal& s, float t, float k) { return rubberband(s, t, k, false, true); }},
        {"soundtouch", soundtouch_run},
    };
    const Setting settings[] = {{"tempo 0.8", 0.8f, 0.0f}, {"key +3", 1.0f, 3.0f}, {"key -3", 1.0f, -3.0f}};

    struct Material {
        std::string name;
        Signal signal;
        std::vector<std::size_t> onsets;
    };
    std::vector<Material> materials;
    {
        Material m{"noise bursts", {}, {}};
        m.signal = bursts(12.0, m.onsets);
        materials.push_back(std::move(m));
    }
    if (std::filesystem::exists(loop_path)) {
        auto decoded = decode_file(loop_path);
        if (decoded && decoded->sample_rate == RATE) {
            Material m{"drum loop", {}, {}};
            // The loop played three times over.
            for (int i = 0; i < 3; ++i) {
                m.signal.left.insert(m.signal.left.end(), decoded->left.begin(), decoded->left.end());
                m.signal.right.insert(m.signal.right.end(), decoded->right.begin(), decoded->right.end());
            }
            m.onsets = find_onsets(mono(m.signal));
            materials.push_back(std::move(m));
        } else {
            std::printf("note: %s could not be used (%s); the drum loop is left out\n", loop_path.c_str(),
                        decoded ? "not 44.1 kHz" : decoded.error().c_str());
        }
    } else {
        std::printf("note: %s is missing (Debian package sonic-pi-samples); the drum loop is left out\n",
                    loop_path.c_str());
    }

    std::printf("%-13s %-10s %-18s %10s %10s %9s\n", "material", "setting", "processor", "sharpness",
                "pre-echo", "peak");
    for (const auto& m : materials) {
        const auto src = mono(m.signal);
        const Transient source = measure(src, 0, src, m.onsets, 1.0);
        std::printf("%-13s %-10s %-18s %10.2f %7.1f dB %6.1f dB   (%zu onsets)\n", m.name.c_str(), "-",
                    "source", source.sharpness, source.pre_echo_db, 0.0, m.onsets.size());
        for (const auto& s : settings) {
            for (const auto& p : processors) {
                if (only_ours && std::string(p.name) != "tunevox") continue;
                const auto out = mono(p.run(m.signal, s.tempo, s.key));
                const double factor = s.length_factor();
                const std::ptrdiff_t lag = best_lag(out, src, factor, std::ptrdiff_t(0.06 * RATE));
                const Transient t = measure(out, lag, src, m.onsets, factor);
                // Also without any shift: where the output's time line is exact, that is the truth,
                // and the envelope match is off by a few frames (which this measure feels strongly).
                const Transient t0 = measure(out, 0, src, m.onsets, factor);
                std::printf(
                    "%-13s %-10s %-18s %10.2f %7.1f dB %6.1f dB   (lag %+.1f ms; at lag 0: %.2f, %.1f dB; "
                    "length %+.1f ms)\n",
                    m.name.c_str(), s.name, p.name, t.sharpness, t.pre_echo_db, t.peak_db,
                    1000.0 * double(lag) / RATE, t0.sharpness, t0.pre_echo_db,
                    1000.0 * (double(out.size()) - double(src.size()) * factor) / RATE);
            }
        }
    }

    std::printf("\nround trip on music (spectral distance to the source, dB; lower is closer)\n");
    const Signal song = music(12.0);
    const auto song_mono = mono(song);
    struct Trip {
        const char* name;
        Setting there, back;
    };
    const Trip trips[] = {{"key +3 then -3", {"", 1.0f, 3.0f}, {"", 1.0f, -3.0f}},
                          {"tempo 0.8 then 1.25", {"", 0.8f, 0.0f}, {"", 1.25f, 0.0f}}};
    for (const auto& trip : trips) {
        for (const auto& p : processors) {
            if (only_ours && std::string(p.name) != "tunevox") continue;
            const Signal there = p.run(song, trip.there.tempo, trip.there.key);
            const auto back = mono(p.run(there, trip.back.tempo, trip.back.key));
            // The envelope match is only good to a few milliseconds on music: the distance is the
            // smallest within ±3 ms of it (and at no shift), in steps of 0.5 ms.
            const std::ptrdiff_t estimate = best_lag(back, song_mono, 1.0, std::ptrdiff_t(0.06 * RATE));
            std::ptrdiff_t lag = 0;
            double distance = spectral_distance(song_mono, back);
            for (std::ptrdiff_t l = estimate - 132; l <= estimate + 132; l += 22)
                if (const double d = spectral_distance(song_mono, shifted(back, l)); d < distance)
                    distance = d, lag = l;
            std::printf("%-20s %-18s %8.2f dB   (lag %+.1f ms)\n", trip.name, p.name, distance,
                        1000.0 * double(lag) / RATE);
        }
    }
    return 0;
}
