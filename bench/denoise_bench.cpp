// The two noise suppressors side by side. Without arguments: Google Benchmark of process_frame for
// each (one 480-sample frame is 10 ms of sound at 48 kHz, so the share of a core is the time per
// frame divided by 10 ms). With "--eval DIR": runs both through the suppressor interface on the
// cases DIR/cases.txt lists (NAME|description|SNR, the SNR in dB or "clean"; NAME.clean.wav and
// NAME.noisy.wav, mono, 48 kHz, float or 16-bit; tools/denoise/make_eval.py writes them) and prints a
// Markdown table of quality figures, with the bar the network must clear on each row (see
// default_bar_failures) and by how much it misses. "--write" also stores each output as
// NAME.<suppressor>.wav beside the inputs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mic/neural_suppressor.h"
#include "mic/noise_suppressor.h"

namespace {

constexpr std::size_t FRAME = SUPPRESSOR_FRAME;
constexpr double PCM_SCALE = 32768.0;
constexpr std::size_t SKIP_FRAMES = 100;  // the first second is left out: both suppressors adapt

struct Kind {
    const char* name;
    std::function<std::unique_ptr<NoiseSuppressor>()> make;
};

const Kind KINDS[] = {{"neural", make_neural_suppressor}, {"speex", make_speex_suppressor}};

// ---- WAV files ------------------------------------------------------------------------------

std::uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

// Mono 48 kHz WAV as samples in [-1, 1]; nothing when the file is not one.
std::optional<std::vector<float>> read_wav(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    int format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
        std::uint32_t size = le32(&b[pos + 4]);
        const unsigned char* body = &b[pos + 8];
        if (size > b.size() - pos - 8) return std::nullopt;
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == 0xFFFE && size >= 26) format = le16(body + 24);
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (channels != 1 || rate != 48000) return std::nullopt;
            std::vector<float> out;
            if (format == 3 && bits == 32) {
                out.resize(size / 4);
                std::memcpy(out.data(), body, out.size() * 4);
            } else if (format == 1 && bits == 16) {
                out.resize(size / 2);
                for (std::size_t i = 0; i < out.size(); ++i)
                    out[i] = float(std::int16_t(le16(body + 2 * i))) / 32768.0f;
            } else {
                return std::nullopt;
            }
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    return std::nullopt;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& x) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::uint32_t bytes = std::uint32_t(x.size() * 4);
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(3), u16(1), u32(48000),
        u32(48000 * 4), u16(4), u16(32), f.write("data", 4), u32(bytes);
    f.write(reinterpret_cast<const char*>(x.data()), std::streamsize(bytes));
}

// ---- Quality figures -------------------------------------------------------------------------

// The suppressor's output for a whole signal, moved one frame earlier so sample n lines up with
// input sample n; the last frame, which would need one more call, is dropped.
std::vector<float> run(NoiseSuppressor& s, const std::vector<float>& noisy) {
    std::size_t frames = noisy.size() / FRAME;
    std::vector<float> in(FRAME), out(frames * FRAME);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < FRAME; ++i) in[i] = float(noisy[f * FRAME + i] * PCM_SCALE);
        s.process_frame(in.data(), out.data() + f * FRAME);
    }
    std::vector<float> aligned(out.begin() + std::ptrdiff_t(std::min(FRAME, out.size())), out.end());
    for (float& v : aligned) v = float(v / PCM_SCALE);
    return aligned;
}

struct Figures {
    double snr_out = 0, seg_snr = 0, level_db = 0;
    std::optional<double> reduction_db;  // none without speech-free frames or without noise
};

// Speech frames lie within 40 dB of the loudest clean frame; speech-free frames more than 60 dB
// below it. Segmental SNR is clamped to -10 … 35 dB per frame. The level change is the gain that
// the output applies to the clean signal, <y, c> / <c, c> over speech frames, which residual noise
// (uncorrelated with the voice) does not disturb.
Figures measure(const std::vector<float>& clean, const std::vector<float>& noisy,
                const std::vector<float>& y) {
    std::size_t frames = y.size() / FRAME;
    std::vector<double> energy(frames);
    double loudest = 0;
    for (std::size_t f = SKIP_FRAMES; f < frames; ++f) {
        for (std::size_t i = 0; i < FRAME; ++i)
            energy[f] += double(clean[f * FRAME + i]) * clean[f * FRAME + i];
        loudest = std::max(loudest, energy[f]);
    }
    double c2 = 0, e2 = 0, seg = 0, yc = 0, cc = 0, quiet_in = 0, quiet_out = 0;
    std::size_t seg_n = 0, quiet_n = 0;
    for (std::size_t f = SKIP_FRAMES; f < frames; ++f) {
        double fc = 0, fe = 0, fyc = 0, fin = 0, fout = 0;
        for (std::size_t i = f * FRAME; i < (f + 1) * FRAME; ++i) {
            double c = clean[i], e = double(y[i]) - c;
            fc += c * c, fe += e * e, fyc += double(y[i]) * c;
            fin += double(noisy[i]) * noisy[i], fout += double(y[i]) * y[i];
        }
        c2 += fc, e2 += fe;
        if (energy[f] > loudest * 1e-4) {
            seg += std::clamp(10 * std::log10((fc + 1e-20) / (fe + 1e-20)), -10.0, 35.0);
            ++seg_n;
            yc += fyc, cc += fc;
        } else if (energy[f] < loudest * 1e-6) {
            quiet_in += fin, quiet_out += fout;
            ++quiet_n;
        }
    }
    Figures r;
    r.snr_out = 10 * std::log10((c2 + 1e-20) / (e2 + 1e-20));
    r.seg_snr = seg_n ? seg / double(seg_n) : 0.0;
    r.level_db = 10 * std::log10(std::max(yc, cc * 1e-6) / (cc + 1e-30));
    if (quiet_n >= 10 && quiet_in > 1e-12) r.reduction_db = 10 * std::log10(quiet_in / (quiet_out + 1e-30));
    return r;
}

// Most voice level the network may take away at a nominal SNR: 0.5 dB at 0 dB, 0.2 dB at 15 dB and
// on clean input, straight between (0.4 dB at 5 dB).
double level_allowance(std::optional<double> snr_db) {
    if (!snr_db) return 0.2;
    return std::clamp(0.5 - 0.02 * *snr_db, 0.2, 0.5);
}

// What keeps the network from being the default on one row, each with the amount it misses by; empty
// when the row passes. The network must match speexdsp in SNR out and segmental SNR, take away more
// noise in voice-free frames, lose at most level_allowance() of the voice, and on clean input keep
// the voice within 0.2 dB at an SNR out of 30 dB or more.
std::string default_bar_failures(const Figures& net, const Figures& speex, std::optional<double> snr_db) {
    std::string out;
    char text[96];
    auto add = [&](const char* what, double by) {
        std::snprintf(text, sizeof text, "%s%s %.2f dB", out.empty() ? "" : "; ", what, by);
        out += text;
    };
    if (net.snr_out < speex.snr_out) add("SNR out short by", speex.snr_out - net.snr_out);
    if (net.seg_snr < speex.seg_snr) add("seg. SNR short by", speex.seg_snr - net.seg_snr);
    double allowance = level_allowance(snr_db);
    if (-net.level_db > allowance) add("voice level lost beyond allowance by", -net.level_db - allowance);
    if (!snr_db) {
        if (net.level_db > 0.2) add("voice level raised beyond 0.2 dB by", net.level_db - 0.2);
        if (net.snr_out < 30.0) add("SNR out below 30 dB by", 30.0 - net.snr_out);
    } else if (net.reduction_db && speex.reduction_db && *net.reduction_db <= *speex.reduction_db) {
        add("noise removed in pauses short by", *speex.reduction_db - *net.reduction_db);
    }
    return out;
}

int evaluate(const std::filesystem::path& dir, bool write_outputs) {
    std::ifstream list(dir / "cases.txt");
    if (!list) {
        std::fprintf(stderr, "%s: no cases.txt\n", dir.c_str());
        return 1;
    }
    std::printf(
        "| case | SNR in (whole file) | SNR out neural / speex | seg. SNR neural / speex | "
        "noise reduction, speech-free neural / speex | voice level change neural / speex | "
        "bar for the default (misses) |\n|---|---|---|---|---|---|---|\n");
    std::string line;
    int lost = 0;
    while (std::getline(list, line)) {
        auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::string name = line.substr(0, bar), label = line.substr(bar + 1);
        std::optional<double> snr_db;
        if (auto bar2 = label.find('|'); bar2 != std::string::npos) {
            std::string snr = label.substr(bar2 + 1);
            label.resize(bar2);
            if (snr != "clean") snr_db = std::atof(snr.c_str());
        }
        auto clean = read_wav(dir / (name + ".clean.wav"));
        auto noisy = read_wav(dir / (name + ".noisy.wav"));
        if (!clean || !noisy || clean->size() != noisy->size()) {
            std::fprintf(stderr, "%s: unreadable or mismatched WAV files\n", name.c_str());
            return 1;
        }
        double cn = 0, nn = 0;
        for (std::size_t i = 0; i < clean->size(); ++i) {
            double n = double((*noisy)[i]) - (*clean)[i];
            cn += double((*clean)[i]) * (*clean)[i], nn += n * n;
        }
        Figures fig[2];
        for (int k = 0; k < 2; ++k) {
            auto s = KINDS[k].make();
            auto y = run(*s, *noisy);
            fig[k] = measure(*clean, *noisy, y);
            if (write_outputs) write_wav(dir / (name + "." + KINDS[k].name + ".wav"), y);
        }
        auto nr = [](const Figures& f) {
            char text[16] = "–";
            if (f.reduction_db) std::snprintf(text, sizeof text, "%.1f", *f.reduction_db);
            return std::string(text);
        };
        std::string misses = default_bar_failures(fig[0], fig[1], snr_db);
        if (!misses.empty()) ++lost;
        std::printf("| %s | %s | %.1f / %.1f | %.1f / %.1f | %s / %s | %+.2f / %+.2f | %s |\n", label.c_str(),
                    nn > 0 ? (std::to_string(std::lround(10 * std::log10(cn / nn))) + " dB").c_str() : "–",
                    fig[0].snr_out, fig[1].snr_out, fig[0].seg_snr, fig[1].seg_snr, nr(fig[0]).c_str(),
                    nr(fig[1]).c_str(), fig[0].level_db, fig[1].level_db,
                    misses.empty() ? "met" : ("**fails**: " + misses).c_str());
    }
    std::printf("\nrows that fail the bar: %d\n", lost);
    return 0;
}

// ---- Speed -----------------------------------------------------------------------------------

void process_frame(benchmark::State& state, const Kind& kind) {
    auto s = kind.make();
    // Speech-like test signal: noise bursts at a voice level over a quiet floor, so the network
    // and speexdsp both do their full work.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> signal(FRAME * 200), out(FRAME);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = noise(rng) * ((i / 9600) % 2 ? 3000.0f : 100.0f);
    std::size_t f = 0;
    for (auto _ : state) {
        s->process_frame(signal.data() + f * FRAME, out.data());
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % 200;
    }
    // Seconds per frame × 100 frames per second × 100 %: the share of one core at 48 kHz.
    state.counters["core_percent"] = benchmark::Counter(
        double(state.iterations()) / 10000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(process_frame, neural, KINDS[0]);
BENCHMARK_CAPTURE(process_frame, speex, KINDS[1]);

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--eval") == 0)
        return evaluate(argv[2], argc >= 4 && std::strcmp(argv[3], "--write") == 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
