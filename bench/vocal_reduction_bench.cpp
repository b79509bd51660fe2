// Vocal reduction, measured on mixes whose parts are known: 12 s of real stereo music (Wesnoth's
// soundtrack) with a real voice on top (Asterisk's English and French prompts, 16 kHz wideband, or
// the Sonic Pi choir sample as singing), centred at three levels, panned 60/40, or centred with a
// stereo reverb tail. Four methods side by side in one run: our centre mask at 100 % and at 50 %,
// plain L − R (both channels, as karaoke programs play it), and GStreamer's audiokaraoke with its
// defaults (gst-launch-1.0, run here).
//
// Every method is linear in its input once its mask is fixed (ours: the mask is estimated from the
// mix, then applied to the voice and the music alone), so the voice left in the output and the
// accompaniment's output are measured exactly:
//   removed   voice energy in ÷ voice energy out, dB (inf: none left)
//   SDR       music ÷ (music − output of the mix), dB;  SI-SDR: the same after the best scaling
//   bass      energy below 120 Hz of the music's output ÷ the music's, dB (0 = kept)
//   width     side ÷ mid energy of the music's output less the music's own, dB ("mono": no side left)
//   CPU       seconds of CPU per second of audio (ours: the whole Stretcher at neutral controls with
//             the reduction on, and its mask alone; audiokaraoke: gst-launch's wall time, start-up
//             included)
//
// Our method is run here through the same 4096-point Hann analysis and overlap-add as the Stretcher
// at neutral controls (its neutral output reproduces the source to -138 dB), and once through the
// Stretcher itself to check that both give the same SDR.
//
// Needs: ffmpeg, gst-launch-1.0 with audiokaraoke, wesnoth-1.16-music, asterisk-core-sounds-en-g722,
// asterisk-core-sounds-fr-g722, sonic-pi-samples (scripts/packages-test.txt).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/decode_file.h"
#include "stretch/centre_mask.h"
#include "stretch/fft4096.h"
#include "stretch/stretcher.h"
#include "support/wav_writer.h"

namespace {

namespace fs = std::filesystem;
using Complex = std::complex<float>;

constexpr std::uint32_t RATE = 44100;
constexpr double SEGMENT_S = 12.0;
constexpr double MUSIC_FROM_S = 40.0;
const char* MUSIC_DIR = "/usr/share/games/wesnoth/1.16/data/core/music";
// Held-out music: three styles (a slow ballad with strings, a folk dance, a battle piece).
const char* MUSIC[] = {"love_theme.ogg", "traveling_minstrels.ogg", "battle.ogg"};
const char* SPEECH_EN = "/usr/share/asterisk/sounds/en_US_f_Allison";
const char* SPEECH_FR = "/usr/share/asterisk/sounds/fr_CA_f_June";
const char* CHOIR = "/usr/share/sonic-pi/samples/ambi_choir.flac";

struct Stereo {
    std::vector<float> l, r;
    std::size_t size() const { return l.size(); }
};

Stereo zeros(std::size_t n) {
    return Stereo{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
}

double cpu_seconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

bool run(const std::string& command) {
    // Every child is bounded in time; its output is not needed.
    const std::string bounded = "timeout 120 " + command + " >/dev/null 2>&1";
    return std::system(bounded.c_str()) == 0;
}

std::string quoted(const fs::path& p) {
    std::string q(1, '\'');
    q += p.string();
    q += '\'';
    return q;
}

bool write_stereo(const fs::path& path, const Stereo& s) {
    std::vector<float> interleaved(2 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        interleaved[2 * i] = s.l[i];
        interleaved[2 * i + 1] = s.r[i];
    }
    return test_support::write_wav(path, interleaved, 2, RATE, test_support::WavFormat::Float32);
}

Stereo read_stereo(const fs::path& path, std::size_t frames) {
    auto decoded = decode_file(path);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().c_str());
        std::exit(1);
    }
    Stereo s{decoded->left, decoded->right};
    s.l.resize(frames, 0.0f);
    s.r.resize(frames, 0.0f);
    return s;
}

// The voice of one package: its prompts in name order from the given one on, converted by ffmpeg to
// 44.1 kHz and laid end to end with 0.15 s between them, until the segment is full.
std::vector<float> speech(const fs::path& dir, std::size_t skip, const fs::path& work, const char* name) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".g722") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const auto n = std::size_t(SEGMENT_S * RATE);
    std::vector<float> out;
    for (std::size_t i = skip; i < files.size() && out.size() < n; i += 3) {
        const fs::path wav = work / (std::string(name) + "_part.wav");
        if (!run("ffmpeg -y -f g722 -i " + quoted(files[i]) + " -ac 2 -ar 44100 -c:a pcm_f32le " +
                 quoted(wav)))
            continue;
        auto d = decode_file(wav);
        if (!d) continue;
        out.insert(out.end(), d->left.begin(), d->left.end());
        out.insert(out.end(), std::size_t(0.15 * RATE), 0.0f);
    }
    out.resize(n, 0.0f);
    return out;
}

// Singing: the choir sample summed to mono and repeated.
std::vector<float> choir(const fs::path& work) {
    auto d = decode_file(CHOIR);
    if (!d) {
        std::fprintf(stderr, "%s\n", d.error().c_str());
        std::exit(1);
    }
    (void)work;
    const auto n = std::size_t(SEGMENT_S * RATE);
    std::vector<float> out;
    while (out.size() < n)
        for (std::size_t i = 0; i < d->frames(); ++i) out.push_back(0.5f * (d->left[i] + d->right[i]));
    out.resize(n);
    return out;
}

double energy(const Stereo& s) {
    double e = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) e += double(s.l[i]) * s.l[i] + double(s.r[i]) * s.r[i];
    return e;
}

// A stereo room: 0.8 s of decaying noise, different on the two sides, 6 dB under the dry voice.
Stereo reverb_of(const std::vector<float>& dry) {
    const auto taps = std::size_t(0.8 * RATE);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> ir_l(taps), ir_r(taps);
    for (std::size_t i = 0; i < taps; ++i) {
        const float decay = std::exp(-6.9f * float(i) / float(taps));  // -60 dB at the end
        ir_l[i] = noise(rng) * decay;
        ir_r[i] = noise(rng) * decay;
    }
    // Convolution through the FFT would be faster; 12 s × 0.8 s sparse taps are cheap enough
    // when only every 8th tap is used (a diffuse tail needs no more).
    Stereo wet = zeros(dry.size());
    for (std::size_t t = 0; t < taps; t += 8)
        for (std::size_t i = t + 441; i < dry.size(); ++i) {
            wet.l[i] += ir_l[t] * dry[i - t - 441];
            wet.r[i] += ir_r[t] * dry[i - t - 441];
        }
    double ed = 0.0;
    for (float v : dry) ed += 2.0 * double(v) * v;
    const double scale = std::sqrt(ed / std::max(energy(wet), 1e-30) * 0.25);  // -6 dB
    for (std::size_t i = 0; i < dry.size(); ++i) {
        wet.l[i] = float(wet.l[i] * scale) + dry[i];
        wet.r[i] = float(wet.r[i] * scale) + dry[i];
    }
    return wet;
}

struct Row {
    std::string name;
    bool centred;  // the targets apply
    Stereo music, voice;
};

// Our mask through the Stretcher's analysis and overlap-add; the mask is estimated from the mix
// and applied to each of parts.
void ours(const Stereo& mix, float strength, const std::vector<const Stereo*>& parts,
          std::vector<Stereo>& outs) {
    using fft4096::BINS;
    using fft4096::FFT_SIZE;
    fft4096::prepare();
    const std::size_t n = mix.size();
    auto window = fft4096::make_aligned<float>(FFT_SIZE);
    for (std::size_t i = 0; i < FFT_SIZE; ++i)
        window[i] = 0.5f - 0.5f * std::cos(float(i) * 6.2831855f / float(FFT_SIZE));
    auto frame = fft4096::make_aligned<float>(FFT_SIZE);
    auto ml = fft4096::make_aligned<Complex>(BINS), mr = fft4096::make_aligned<Complex>(BINS);
    auto pl = fft4096::make_aligned<Complex>(BINS), pr = fft4096::make_aligned<Complex>(BINS);
    CentreMask mask(RATE);
    outs.assign(parts.size(), zeros(n));
    auto forward = [&](const std::vector<float>& x, std::int64_t start, Complex* out) {
        for (std::size_t i = 0; i < FFT_SIZE; ++i) {
            const std::int64_t j = start + std::int64_t(i);
            frame[i] = j >= 0 && j < std::int64_t(n) ? x[std::size_t(j)] * window[i] : 0.0f;
        }
        fft4096::forward(frame.get(), out);
    };
    auto add_back = [&](Complex* spec, std::int64_t start, std::vector<float>& y) {
        spec[0].imag(0.0f);
        spec[BINS - 1].imag(0.0f);
        fft4096::inverse(spec, frame.get());
        for (std::size_t i = 0; i < FFT_SIZE; ++i) {
            const std::int64_t j = start + std::int64_t(i);
            if (j >= 0 && j < std::int64_t(n)) y[std::size_t(j)] += frame[i] * window[i] / 6144.0f;
        }
    };
    for (std::int64_t start = -3072; start < std::int64_t(n); start += 1024) {
        forward(mix.l, start, ml.get());
        forward(mix.r, start, mr.get());
        mask.estimate(ml.get(), mr.get());
        for (std::size_t p = 0; p < parts.size(); ++p) {
            forward(parts[p]->l, start, pl.get());
            forward(parts[p]->r, start, pr.get());
            mask.subtract(pl.get(), pr.get(), strength);
            add_back(pl.get(), start, outs[p].l);
            add_back(pr.get(), start, outs[p].r);
        }
    }
}

Stereo left_minus_right(const Stereo& s) {
    Stereo out = zeros(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out.l[i] = out.r[i] = s.l[i] - s.r[i];
    return out;
}

Stereo audiokaraoke(const Stereo& s, const fs::path& work, double* wall_s = nullptr) {
    const fs::path in = work / "ak_in.wav", out = work / "ak_out.wav";
    write_stereo(in, s);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run("gst-launch-1.0 -q filesrc location=" + quoted(in) +
                        " ! wavparse ! audioconvert ! audio/x-raw,format=F32LE ! audiokaraoke ! audioconvert "
                        "! audio/x-raw,format=F32LE ! wavenc ! filesink location=" +
                        quoted(out));
    if (wall_s) *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
        std::fprintf(stderr, "gst-launch-1.0 with audiokaraoke failed (gstreamer1.0-plugins-good?)\n");
        std::exit(1);
    }
    return read_stereo(out, s.size());
}

// Fourth-order Butterworth low-pass at 120 Hz (two biquads), applied to a copy.
std::vector<float> bass_of(const std::vector<float>& x) {
    std::vector<float> y(x.begin(), x.end());
    for (const double q : {0.5411961, 1.3065630}) {
        const double w = 2.0 * 3.14159265358979 * 120.0 / RATE, alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w), a0 = 1.0 + alpha;
        const double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, b2 = b0;
        const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : y) {
            const double in = v, out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = in, y2 = y1, y1 = out;
            v = float(out);
        }
    }
    return y;
}

double bass_energy(const Stereo& s) {
    const auto l = bass_of(s.l), r = bass_of(s.r);
    double e = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) e += double(l[i]) * l[i] + double(r[i]) * r[i];
    return e;
}

// Side ÷ mid energy, dB; -inf when there is no side.
double width_db(const Stereo& s) {
    double side = 0.0, mid = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double m = 0.5 * (double(s.l[i]) + s.r[i]), d = 0.5 * (double(s.l[i]) - s.r[i]);
        mid += m * m;
        side += d * d;
    }
    return 10.0 * std::log10(side / std::max(mid, 1e-30));
}

struct Scores {
    double removed, sdr, si_sdr, bass, width;
};

Scores score(const Row& row, const Stereo& voice_out, const Stereo& music_out) {
    Scores s{};
    const double ev = energy(row.voice), ev_out = energy(voice_out);
    s.removed = ev_out > 0.0 ? 10.0 * std::log10(ev / ev_out) : std::numeric_limits<double>::infinity();
    // The output of the mix is the sum of the parts' outputs.
    double em = 0.0, err = 0.0, dot = 0.0, eo = 0.0;
    for (std::size_t i = 0; i < row.music.size(); ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const double m = ch ? row.music.r[i] : row.music.l[i];
            const double o =
                ch ? double(voice_out.r[i]) + music_out.r[i] : double(voice_out.l[i]) + music_out.l[i];
            em += m * m;
            err += (m - o) * (m - o);
            dot += m * o;
            eo += o * o;
        }
    s.sdr = 10.0 * std::log10(em / std::max(err, 1e-30));
    const double alpha = dot / em;
    const double target = alpha * alpha * em;
    const double noise = eo - 2.0 * alpha * dot + alpha * alpha * em;
    s.si_sdr = 10.0 * std::log10(target / std::max(noise, 1e-30));
    s.bass = 10.0 * std::log10(bass_energy(music_out) / std::max(bass_energy(row.music), 1e-30));
    s.width = width_db(music_out) - width_db(row.music);
    return s;
}

std::string db_text(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "mono";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

Stereo sum(const Stereo& a, const Stereo& b) {
    Stereo s = a;
    for (std::size_t i = 0; i < s.size(); ++i) s.l[i] += b.l[i], s.r[i] += b.r[i];
    return s;
}

}  // namespace

int main() {
    char templ[] = "/tmp/tunevox-vocal-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    const fs::path work = templ;
    const auto n = std::size_t(SEGMENT_S * RATE);

    std::vector<Stereo> music;
    for (const char* name : MUSIC) {
        const fs::path wav = work / (std::string(name) + ".wav");
        if (!run("ffmpeg -y -ss " + std::to_string(MUSIC_FROM_S) + " -t " + std::to_string(SEGMENT_S) +
                 " -i " + quoted(fs::path(MUSIC_DIR) / name) + " -ac 2 -ar 44100 -c:a pcm_f32le " +
                 quoted(wav))) {
            std::fprintf(stderr, "cannot read %s/%s (wesnoth-1.16-music, ffmpeg?)\n", MUSIC_DIR, name);
            return 1;
        }
        music.push_back(read_stereo(wav, n));
    }
    const std::vector<float> voices[] = {speech(SPEECH_EN, 40, work, "en"), speech(SPEECH_FR, 41, work, "fr"),
                                         choir(work)};
    const char* voice_names[] = {"speech en", "speech fr", "choir"};

    // Voice scaled to a voice-to-music energy ratio (dB) and placed with left/right gains.
    auto placed = [&](const std::vector<float>& v, const Stereo& m, double vmr_db, double gl, double gr) {
        Stereo s = zeros(n);
        double ev = 0.0;
        for (float x : v) ev += double(x) * x * (gl * gl + gr * gr);
        const double k = std::sqrt(energy(m) / std::max(ev, 1e-30) * std::pow(10.0, vmr_db / 10.0));
        for (std::size_t i = 0; i < n; ++i) s.l[i] = float(v[i] * gl * k), s.r[i] = float(v[i] * gr * k);
        return s;
    };
    auto scaled = [&](Stereo s, const Stereo& m, double vmr_db) {
        const double k = std::sqrt(energy(m) / std::max(energy(s), 1e-30) * std::pow(10.0, vmr_db / 10.0));
        for (std::size_t i = 0; i < n; ++i) s.l[i] = float(s.l[i] * k), s.r[i] = float(s.r[i] * k);
        return s;
    };

    std::vector<Row> rows;
    const double off_l = 0.6 / std::hypot(0.6, 0.4) * std::sqrt(2.0),
                 off_r = 0.4 / std::hypot(0.6, 0.4) * std::sqrt(2.0);
    for (std::size_t m = 0; m < music.size(); ++m) {
        const std::string tag = fs::path(MUSIC[m]).stem().string();
        const std::vector<float>& sp = voices[m % 2];
        const char* sp_name = voice_names[m % 2];
        for (const double vmr : {-6.0, 0.0, 6.0})
            rows.push_back({tag + " + " + sp_name + " centre " + db_text(vmr) + " dB", true, music[m],
                            placed(sp, music[m], vmr, 1.0, 1.0)});
        rows.push_back(
            {tag + " + choir centre 0 dB", true, music[m], placed(voices[2], music[m], 0.0, 1.0, 1.0)});
        rows.push_back({tag + " + " + sp_name + " 60/40 0 dB", false, music[m],
                        placed(sp, music[m], 0.0, off_l, off_r)});
        rows.push_back({tag + " + " + sp_name + " reverb 0 dB", false, music[m],
                        scaled(reverb_of(placed(sp, music[m], 0.0, 1.0, 1.0).l), music[m], 0.0)});
    }

    const char* methods[] = {"ours 100%", "L - R", "audiokaraoke", "ours 50%"};
    std::printf("%-44s %-13s %8s %7s %7s %7s %7s\n", "mix", "method", "removed", "SDR", "SI-SDR", "bass",
                "width");
    double ak_wall = 0.0, ak_audio = 0.0, lr_cpu = 0.0, lr_audio = 0.0;
    bool targets_met = true;
    double sum_removed = 0, sum_sdr = 0, min_removed = 1e9, min_sdr = 1e9;
    int centred_rows = 0;
    for (const Row& row : rows) {
        const Stereo mix = sum(row.music, row.voice);
        Scores s[4];
        std::vector<Stereo> outs;
        ours(mix, 1.0f, {&row.voice, &row.music}, outs);
        s[0] = score(row, outs[0], outs[1]);
        const double t0 = cpu_seconds();
        const Stereo lr_voice = left_minus_right(row.voice), lr_music = left_minus_right(row.music);
        lr_cpu += cpu_seconds() - t0;
        lr_audio += 2.0 * SEGMENT_S;
        s[1] = score(row, lr_voice, lr_music);
        double wall = 0.0;
        const Stereo ak_voice = audiokaraoke(row.voice, work),
                     ak_music = audiokaraoke(row.music, work, &wall);
        ak_wall += wall;
        ak_audio += SEGMENT_S;
        s[2] = score(row, ak_voice, ak_music);
        ours(mix, 0.5f, {&row.voice, &row.music}, outs);
        s[3] = score(row, outs[0], outs[1]);
        for (int k = 0; k < 4; ++k)
            std::printf("%-44s %-13s %8s %7.1f %7.1f %7s %7s\n", k == 0 ? row.name.c_str() : "", methods[k],
                        db_text(s[k].removed).c_str(), s[k].sdr, s[k].si_sdr, db_text(s[k].bass).c_str(),
                        db_text(s[k].width).c_str());
        if (row.centred) {
            sum_removed += s[0].removed;
            sum_sdr += s[0].sdr;
            min_removed = std::min(min_removed, s[0].removed);
            min_sdr = std::min(min_sdr, s[0].sdr);
            ++centred_rows;
            const bool met = s[0].removed >= 15.0 && s[0].sdr >= 10.0 && std::fabs(s[0].bass) <= 1.0 &&
                             s[0].sdr > s[1].sdr && s[0].sdr > s[2].sdr && s[0].si_sdr > s[1].si_sdr &&
                             s[0].si_sdr > s[2].si_sdr;
            if (!met) std::printf("%44s   (targets not met on this row)\n", "");
            targets_met = targets_met && met;
        }
    }

    std::printf(
        "\nOurs at 100 %% on the centred rows: removed mean %.1f dB (lowest %.1f), SDR mean %.1f dB (lowest "
        "%.1f)\n",
        sum_removed / centred_rows, min_removed, sum_sdr / centred_rows, min_sdr);
    // The Stretcher itself on the first centred mix: the same SDR as the analysis above, and its
    // cost with the reduction off and on (single thread, neutral controls, 44.1 kHz out).
    const Row& first = rows[1];
    const Stereo mix = sum(first.music, first.voice);
    auto track = std::make_shared<DecodedTrack>();
    track->left = mix.l;
    track->right = mix.r;
    track->sample_rate = RATE;
    double cpu[2] = {0.0, 0.0};
    Stereo rendered = zeros(n);
    // Off and on alternate, so that a change in the machine's load falls on both alike.
    constexpr int REPEATS = 10;
    for (int rep = 0; rep < REPEATS; ++rep)
        for (int on = 0; on < 2; ++on) {
            Stretcher st(track);
            st.seek(0.0);
            st.set_vocal_reduction(on ? 1.0f : 0.0f);
            std::vector<float> block(2 * 512);
            const double t0 = cpu_seconds();
            for (std::size_t done = 0; done < n; done += 512) {
                const std::size_t k = std::min<std::size_t>(512, n - done);
                st.process(block.data(), k, 1.0f, 1.0f, 0.0f, RATE);
                if (on && rep == 0)
                    for (std::size_t i = 0; i < k; ++i)
                        rendered.l[done + i] = block[2 * i], rendered.r[done + i] = block[2 * i + 1];
            }
            cpu[on] += cpu_seconds() - t0;
        }
    double em = 0.0, err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        em += double(first.music.l[i]) * first.music.l[i] + double(first.music.r[i]) * first.music.r[i];
        err += std::pow(double(first.music.l[i]) - rendered.l[i], 2) +
               std::pow(double(first.music.r[i]) - rendered.r[i], 2);
    }
    // audiokaraoke is taken as linear above (its output of the mix is the sum of its outputs of the
    // parts); checked here on the first centred mix.
    {
        const Row& row = rows[1];
        const Stereo ak_mix = audiokaraoke(sum(row.music, row.voice), work);
        const Stereo ak_parts = sum(audiokaraoke(row.voice, work), audiokaraoke(row.music, work));
        double e = 0.0, d = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            e += double(ak_mix.l[i]) * ak_mix.l[i] + double(ak_mix.r[i]) * ak_mix.r[i];
            d += std::pow(double(ak_mix.l[i]) - ak_parts.l[i], 2) +
                 std::pow(double(ak_mix.r[i]) - ak_parts.r[i], 2);
        }
        std::printf("\naudiokaraoke of the mix against the sum of its parts' outputs: %.1f dB apart\n",
                    10.0 * std::log10(e / std::max(d, 1e-30)));
    }
    std::printf("\nStretcher itself on \"%s\" at 100 %%: SDR %.1f dB\n", first.name.c_str(),
                10.0 * std::log10(em / err));
    const double per_s_off = cpu[0] / (REPEATS * SEGMENT_S), per_s_on = cpu[1] / (REPEATS * SEGMENT_S);
    std::printf("\nCPU s per audio s (one thread)\n");
    std::printf("  Stretcher, reduction 0:      %.5f\n", per_s_off);
    std::printf("  Stretcher, reduction 100 %%: %.5f  (%.2fx; the mask alone %.5f)\n", per_s_on,
                per_s_on / per_s_off, per_s_on - per_s_off);
    std::printf("  L - R:                       %.5f\n", lr_cpu / lr_audio);
    std::printf("  audiokaraoke (gst-launch wall time, start-up included): %.5f\n", ak_wall / ak_audio);
    std::printf(
        "\nTargets on the centred rows (>= 15 dB removed, SDR >= 10 dB, bass within 1 dB, SDR and "
        "SI-SDR above L - R and audiokaraoke): %s\n",
        targets_met ? "met" : "NOT met");
    fs::remove_all(work);
    return 0;
}
