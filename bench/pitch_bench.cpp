// The pitch detector's accuracy and cost on sung voices whose pitch track is known exactly: vowels
// synthesised with a glottal-like source (harmonics falling 12 dB an octave), three formants, vibrato
// (5.5 Hz, ±40 cents), slow drift and cycle-to-cycle jitter, over four voice ranges, clean, in white
// noise at 20 and 10 dB SNR and through a small synthetic room. Sung lines glide between notes and
// pause, so the voicing decision is measured too.
//
// Then real recorded speech (Asterisk's English prompts, a woman's voice, 16 kHz wideband) against
// Praat's autocorrelation pitch tracker (praat, Debian's package) as the reference track, frame by
// frame at 5 ms; skipped with a message when praat or the prompts are not installed.
//
// Printed per row: gross pitch error (voiced frames more than 50 cents off, in %; and the usual 20 %
// frequency rule), fine error (mean |cents| of the frames within 50 cents), voicing recall (voiced
// frames with an estimate) and false alarms (estimates in the pauses), then the detector's lag and
// its CPU per second of audio (Google Benchmark).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pitch/pitch_detector.h"

namespace {

constexpr double RATE = 48000.0;

struct Voice {
    const char* name;
    double low_midi;  // the line runs over an octave from here
    double formants[3];
};

struct Signal {
    std::vector<float> samples;
    std::vector<double> midi;  // per sample; NaN in pauses
};

// A sung line of 8 notes of 0.6 s with 0.1 s glides and a 0.25 s pause after every second note.
Signal sung_line(const Voice& voice, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const int steps[8] = {0, 2, 4, 5, 7, 9, 11, 12};
    Signal out;
    double phase = 0.0;
    // A resonator per formant (two-pole, 80 Hz bandwidth) shapes the source.
    double state[3][2] = {};
    for (int n = 0; n < 8; ++n) {
        const double target = voice.low_midi + steps[n];
        const double previous = n > 0 ? voice.low_midi + steps[n - 1] : target;
        const std::size_t note_samples = std::size_t(0.6 * RATE);
        for (std::size_t i = 0; i < note_samples; ++i) {
            const double t = double(i) / RATE;
            const double glide = t < 0.1 ? previous + (target - previous) * t / 0.1 : target;
            const double vibrato = t > 0.2 ? 0.4 * std::sin(2.0 * std::numbers::pi * 5.5 * t) : 0.0;
            const double drift = 0.1 * std::sin(2.0 * std::numbers::pi * 0.7 * t + n);
            const double midi = glide + vibrato + drift;
            const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0) * (1.0 + 0.002 * unit(random));
            phase += 2.0 * std::numbers::pi * hz / RATE;
            double source = 0.0;
            for (int h = 1; h * hz < 8000.0; ++h) source += std::sin(double(h) * phase) / double(h * h);
            double y = source;
            for (int f = 0; f < 3; ++f) {
                const double r = std::exp(-std::numbers::pi * 80.0 / RATE);
                const double c = 2.0 * r * std::cos(2.0 * std::numbers::pi * voice.formants[f] / RATE);
                const double v = (1.0 - r) * y + c * state[f][0] - r * r * state[f][1];
                state[f][1] = state[f][0];
                state[f][0] = v;
                y = v + 0.3 * y;
            }
            const double envelope = std::min({1.0, t / 0.03, (0.6 - t) / 0.03});
            out.samples.push_back(float(y * envelope));
            out.midi.push_back(midi);
        }
        if (n % 2 == 1) {
            out.samples.insert(out.samples.end(), std::size_t(0.25 * RATE), 0.0f);
            out.midi.insert(out.midi.end(), std::size_t(0.25 * RATE), NAN);
        }
    }
    // Peak at 0.3.
    float peak = 0.0f;
    for (float x : out.samples) peak = std::max(peak, std::fabs(x));
    for (float& x : out.samples) x *= 0.3f / peak;
    return out;
}

void add_noise(Signal& s, double snr_db, unsigned seed) {
    double power = 0.0;
    std::size_t voiced = 0;
    for (std::size_t i = 0; i < s.samples.size(); ++i)
        if (!std::isnan(s.midi[i])) power += double(s.samples[i]) * s.samples[i], ++voiced;
    const double noise_rms = std::sqrt(power / double(voiced) / std::pow(10.0, snr_db / 10.0));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, noise_rms);
    for (float& x : s.samples) x += float(noise(random));
}

// A small room: early reflections at 7, 13, 23 ms and a 0.3 s exponential tail of noise.
void add_room(Signal& s, unsigned seed) {
    std::vector<float> ir(std::size_t(0.3 * RATE), 0.0f);
    ir[0] = 1.0f;
    ir[std::size_t(0.007 * RATE)] = 0.5f;
    ir[std::size_t(0.013 * RATE)] = -0.35f;
    ir[std::size_t(0.023 * RATE)] = 0.25f;
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (std::size_t i = std::size_t(0.03 * RATE); i < ir.size(); i += 7)
        ir[i] += 0.06f * noise(random) * float(std::exp(-double(i) / RATE / 0.08));
    std::vector<float> out(s.samples.size(), 0.0f);
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        if (s.samples[i] == 0.0f) continue;
        for (std::size_t k = 0; k < ir.size() && i + k < out.size(); ++k)
            if (ir[k] != 0.0f) out[i + k] += s.samples[i] * ir[k];
    }
    s.samples = std::move(out);
}

struct Figures {
    double gross_50 = 0, gross_20pct = 0, fine_cents = 0, recall = 0, false_alarms = 0;
};

Figures measure(const Signal& s) {
    PitchDetector detector;
    std::size_t voiced_frames = 0, estimated = 0, gross50 = 0, gross20 = 0, fine_n = 0, pauses = 0,
                alarms = 0;
    double fine = 0.0;
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        if (!detector.push(s.samples[i])) continue;
        const std::size_t centre = i - detector.last().centre_lag_samples;
        const double truth = s.midi[centre];
        // Frames whose window reaches into a pause or a glide's edge are left out of the pitch rows.
        const bool steady = !std::isnan(truth) && !std::isnan(s.midi[i]) &&
                            !std::isnan(s.midi[centre >= 1024 ? centre - 1024 : 0]);
        if (std::isnan(truth)) {
            ++pauses;
            if (detector.last().voiced()) ++alarms;
            continue;
        }
        if (!steady) continue;
        ++voiced_frames;
        if (!detector.last().voiced()) continue;
        ++estimated;
        const double cents = 100.0 * (midi_of_hz(detector.last().hz) - truth);
        const double ratio = std::pow(2.0, cents / 1200.0);
        if (std::fabs(cents) > 50.0)
            ++gross50;
        else
            fine += std::fabs(cents), ++fine_n;
        if (std::fabs(ratio - 1.0) > 0.2) ++gross20;
    }
    Figures f;
    f.gross_50 = 100.0 * double(gross50) / double(std::max<std::size_t>(estimated, 1));
    f.gross_20pct = 100.0 * double(gross20) / double(std::max<std::size_t>(estimated, 1));
    f.fine_cents = fine / double(std::max<std::size_t>(fine_n, 1));
    f.recall = 100.0 * double(estimated) / double(std::max<std::size_t>(voiced_frames, 1));
    f.false_alarms = 100.0 * double(alarms) / double(std::max<std::size_t>(pauses, 1));
    return f;
}

const Voice VOICES[] = {
    {"bass", 43.0, {600, 1000, 2450}},     // G2 – G3, "ah"
    {"tenor", 55.0, {650, 1080, 2650}},    // G3 – G4
    {"alto", 62.0, {800, 1150, 2800}},     // D4 – D5
    {"soprano", 72.0, {800, 1150, 2900}},  // C5 – C6
};

void print_table() {
    std::printf("%-9s %-10s %9s %9s %9s %8s %9s\n", "voice", "condition", "GPE>50c%", "GPE>20%%", "fine c",
                "recall%", "false%");
    for (const Voice& voice : VOICES) {
        for (int condition = 0; condition < 4; ++condition) {
            Signal s = sung_line(voice, 11 + unsigned(condition));
            const char* name = "clean";
            if (condition == 1) add_noise(s, 20.0, 3), name = "noise 20dB";
            if (condition == 2) add_noise(s, 10.0, 4), name = "noise 10dB";
            if (condition == 3) add_room(s, 5), name = "room";
            const Figures f = measure(s);
            std::printf("%-9s %-10s %9.2f %9.2f %9.2f %8.1f %9.1f\n", voice.name, name, f.gross_50,
                        f.gross_20pct, f.fine_cents, f.recall, f.false_alarms);
        }
    }
    std::printf(
        "lag: window centre %zu samples (%.1f ms) behind the newest sample, a new estimate every %.1f ms\n",
        PitchDetector::WINDOW_SAMPLES / 2, double(PitchDetector::WINDOW_SAMPLES / 2) / RATE * 1000.0,
        double(PitchDetector::HOP_SAMPLES) / RATE * 1000.0);
}

// Runs a command line through the shell (bench only, with paths of our own making).
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The prompt at path as 48 kHz mono floats, and Praat's pitch of it: (time, Hz or 0 when unvoiced)
// every 5 ms.
bool real_speech(const std::filesystem::path& path, const std::filesystem::path& work,
                 std::vector<float>& samples, std::vector<std::pair<double, double>>& reference) {
    const auto wav = work / "speech.wav", raw = work / "speech.f32", listing = work / "pitch.txt";
    if (!run("ffmpeg -loglevel error -y -f g722 -i '" + path.string() + "' -ar 48000 -ac 1 '" + wav.string() +
             "' && ffmpeg -loglevel error -y -i '" + wav.string() + "' -f f32le -ac 1 '" + raw.string() +
             "'"))
        return false;
    if (!run("praat --run '" + (work / "pitch.praat").string() + "' '" + wav.string() + "' '" +
             listing.string() + "' > /dev/null 2>&1"))
        return false;
    std::ifstream in(raw, std::ios::binary);
    samples.clear();
    float x = 0.0f;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
    std::ifstream lines(listing);
    reference.clear();
    std::string t_text, f_text;
    while (lines >> t_text >> f_text)
        reference.emplace_back(std::stod(t_text), f_text[0] == '-' ? 0.0 : std::stod(f_text));
    return !samples.empty() && !reference.empty();
}

void print_real_speech_table() {
    const std::filesystem::path prompts = "/usr/share/asterisk/sounds/en_US_f_Allison";
    if (std::system("command -v praat > /dev/null") != 0 || !std::filesystem::is_directory(prompts)) {
        std::printf("real speech: skipped (needs praat and asterisk-core-sounds-en-g722)\n");
        return;
    }
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "tunevox-pitch-bench";
    std::filesystem::create_directories(work);
    std::ofstream(work / "pitch.praat")
        << "form Pitch\n    sentence In a.wav\n    sentence Out a.txt\nendform\n"
           "Read from file: in$\nTo Pitch: 0.005, 60, 1200\n"
           "n = Get number of frames\nwriteFile: out$, \"\"\nfor i to n\n"
           "    t = Get time from frame number: i\n"
           "    f = Get value in frame: i, \"Hertz\"\n"
           "    appendFileLine: out$, fixed$(t, 4), \" \", f\nendfor\n";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(prompts))
        if (e.path().extension() == ".g722") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.size() > 60) files.resize(60);
    std::size_t both = 0, gross20 = 0, gross50 = 0, fine_n = 0, ref_voiced = 0, ours_on_ref = 0,
                ref_unvoiced = 0, ours_on_unvoiced = 0;
    double fine = 0.0, seconds = 0.0;
    std::vector<float> samples;
    std::vector<std::pair<double, double>> reference;
    for (const auto& file : files) {
        if (!real_speech(file, work, samples, reference)) continue;
        seconds += double(samples.size()) / RATE;
        PitchDetector detector;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!detector.push(samples[i])) continue;
            const double t = double(i - detector.last().centre_lag_samples) / RATE;
            // Praat's nearest frame (5 ms apart); frames within 2.5 ms of t only.
            const auto near =
                std::min_element(reference.begin(), reference.end(), [&](const auto& a, const auto& b) {
                    return std::fabs(a.first - t) < std::fabs(b.first - t);
                });
            if (std::fabs(near->first - t) > 0.0026) continue;
            const bool ours = detector.last().voiced();
            if (near->second > 0.0) {
                ++ref_voiced;
                if (!ours) continue;
                ++ours_on_ref;
                ++both;
                const double cents = 1200.0 * std::log2(double(detector.last().hz) / near->second);
                if (std::fabs(std::pow(2.0, cents / 1200.0) - 1.0) > 0.2) ++gross20;
                if (std::fabs(cents) > 50.0)
                    ++gross50;
                else
                    fine += std::fabs(cents), ++fine_n;
            } else {
                ++ref_unvoiced;
                if (ours) ++ours_on_unvoiced;
            }
        }
    }
    std::printf(
        "real speech against Praat (%zu prompts, %.0f s): GPE>50c %.2f%%  GPE>20%% %.2f%%  fine %.2f c  "
        "recall %.1f%%  false %.1f%%\n",
        files.size(), seconds, 100.0 * double(gross50) / double(std::max<std::size_t>(both, 1)),
        100.0 * double(gross20) / double(std::max<std::size_t>(both, 1)),
        fine / double(std::max<std::size_t>(fine_n, 1)),
        100.0 * double(ours_on_ref) / double(std::max<std::size_t>(ref_voiced, 1)),
        100.0 * double(ours_on_unvoiced) / double(std::max<std::size_t>(ref_unvoiced, 1)));
    std::filesystem::remove_all(work);
}

void BM_detector_one_second(benchmark::State& state) {
    const Signal s = sung_line(VOICES[1], 1);
    const std::size_t second = std::size_t(RATE);
    PitchDetector detector;
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < second; ++i) {
            benchmark::DoNotOptimize(detector.push(s.samples[at]));
            at = (at + 1) % s.samples.size();
        }
    }
    state.SetLabel("one second of 48 kHz voice");
}
BENCHMARK(BM_detector_one_second)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    print_table();
    print_real_speech_table();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
