// The pitch detector's accuracy and cost on sung voices whose pitch track is known exactly: vowels
// synthesised with a glottal-like source (harmonics falling 12 dB an octave), three formants, vibrato
// (5.5 Hz, ±40 cents), slow drift and cycle-to-cycle jitter, over four voice ranges, clean, in white
// noise at 20 and 10 dB SNR and through a small synthetic room. Sung lines glide between notes and
// pause, so the voicing decision is measured too.
//
// Printed per row: gross pitch error (voiced frames more than 50 cents off, in %; and the usual 20 %
// frequency rule), fine error (mean |cents| of the frames within 50 cents), voicing recall (voiced
// frames with an estimate) and false alarms (estimates in the pauses), then the detector's lag and
// its CPU per second of audio (Google Benchmark).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
