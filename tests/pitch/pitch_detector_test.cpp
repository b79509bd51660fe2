// The pitch detector on synthetic voices whose pitch is known exactly: pure tones, tones rich in
// harmonics (the octave errors a detector makes live there), vibrato, silence and noise.

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pitch/pitch_detector.h"
#include "pitch/pitch_tracker.h"

namespace {

constexpr double RATE = 48000.0;

double cents_between(double hz, double reference_hz) {
    return 1200.0 * std::log2(hz / reference_hz);
}

// A tone of the given harmonic amplitudes (index 0 = the fundamental), at 0.3 peak.
std::vector<float> harmonic_tone(double hz, const std::vector<double>& harmonics, double seconds) {
    std::vector<float> out(std::size_t(seconds * RATE));
    double total = 0.0;
    for (double a : harmonics) total += a;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double v = 0.0;
        for (std::size_t h = 0; h < harmonics.size(); ++h)
            v += harmonics[h] * std::sin(2.0 * std::numbers::pi * hz * double(h + 1) * double(i) / RATE);
        out[i] = float(0.3 * v / total);
    }
    return out;
}

// Voiced estimates of the signal after the first window, each in cents against reference_hz.
struct DetectorRun {
    int estimates = 0;
    int voiced = 0;
    double worst_cents = 0.0;
};
DetectorRun run_detector(const std::vector<float>& signal, double reference_hz) {
    PitchDetector detector;
    DetectorRun run;
    for (float x : signal) {
        if (!detector.push(x)) continue;
        ++run.estimates;
        if (!detector.last().voiced()) continue;
        ++run.voiced;
        if (reference_hz > 0.0)
            run.worst_cents =
                std::max(run.worst_cents, std::fabs(cents_between(detector.last().hz, reference_hz)));
    }
    return run;
}

}  // namespace

TEST(PitchDetector, finds_the_fundamental_within_a_few_cents) {
    struct Case {
        const char* name;
        double hz;
        std::vector<double> harmonics;
    };
    const std::vector<Case> cases = {
        {"low male voice, pure", 82.4, {1}},
        {"A3, pure", 220.0, {1}},
        {"A4, pure", 440.0, {1}},
        {"high soprano, pure", 1046.5, {1}},
        {"strong second harmonic", 196.0, {0.4, 1.0, 0.3}},
        {"weak fundamental", 130.8, {0.15, 1.0, 0.8, 0.5, 0.3}},
        {"bright, many harmonics", 330.0, {1, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetectorRun run = run_detector(harmonic_tone(c.hz, c.harmonics, 0.5), c.hz);
        ASSERT_GT(run.estimates, 50);
        EXPECT_EQ(run.voiced, run.estimates);
        // A steady tone leaves only the interpolation's error: a few cents at most.
        EXPECT_LT(run.worst_cents, 5.0);
    }
}

TEST(PitchDetector, follows_vibrato) {
    // 300 Hz with ±50 cents of vibrato at 5.5 Hz: each estimate within 15 cents of the pitch at its
    // window's centre (the window spans a fifth of a vibrato cycle, which smears it a little).
    std::vector<float> signal(48000);
    double phase = 0.0;
    auto pitch_at = [](double t) {
        return 300.0 * std::pow(2.0, 0.5 / 12.0 * std::sin(2 * std::numbers::pi * 5.5 * t));
    };
    for (std::size_t i = 0; i < signal.size(); ++i) {
        phase += 2.0 * std::numbers::pi * pitch_at(double(i) / RATE) / RATE;
        signal[i] = float(0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase));
    }
    PitchDetector detector;
    double worst = 0.0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (!detector.push(signal[i])) continue;
        ASSERT_TRUE(detector.last().voiced());
        const double centre_s = double(i - detector.last().centre_lag_samples) / RATE;
        worst = std::max(worst, std::fabs(cents_between(detector.last().hz, pitch_at(centre_s))));
    }
    EXPECT_LT(worst, 15.0);
}

TEST(PitchDetector, silence_and_noise_are_unvoiced) {
    std::vector<float> silence(24000, 0.0f);
    EXPECT_EQ(run_detector(silence, 0).voiced, 0);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> hiss(24000);
    for (float& x : hiss) x = noise(random);
    const DetectorRun run = run_detector(hiss, 0);
    EXPECT_LT(run.voiced, run.estimates / 10);
}

TEST(PitchTracker, stamps_each_reading_with_its_capture_time) {
    auto tap = std::make_shared<PitchTap>();
    ASSERT_TRUE(tap->try_claim());
    PitchTracker tracker(tap);
    const std::vector<float> tone = harmonic_tone(220.0, {1, 0.5}, 0.25);
    // One block: its newest sample was captured at 10 s on the steady clock.
    constexpr std::uint64_t NEWEST_US = 10'000'000;
    for (float x : tone) tap->push(x);
    tap->publish(NEWEST_US, 0);
    std::vector<PitchReading> readings;
    for (int tries = 0; tries < 400 && readings.size() < 20; ++tries) {
        while (std::optional<PitchReading> r = tracker.next()) readings.push_back(*r);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(readings.size(), 20u);
    // The first estimate comes after 2048 samples, its centre 1024 samples in: (12000 − 1024)
    // samples before the newest one. Later ones 5 ms apart.
    EXPECT_NEAR(double(readings[0].time_us), double(NEWEST_US) - (12000.0 - 1024.0) / RATE * 1e6, 30.0);
    EXPECT_NEAR(double(readings[1].time_us - readings[0].time_us), 5000.0, 30.0);
    EXPECT_NEAR(readings[5].hz, 220.0, 1.0);
    tap->release();
}
