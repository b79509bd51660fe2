#include "pitch/pitch_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// YIN's absolute threshold: the first dip of the normalised difference below it is the period, so a
// strong second harmonic (a dip at half the period, never lower than the true one for a clean
// voice) does not win over the fundamental, and a dip at twice the period comes too late to.
constexpr double THRESHOLD = 0.15;
// A window whose best dip stays above this is unvoiced (breath, noise, silence).
constexpr double VOICED_BELOW = 0.35;
// Below this RMS (about −50 dBFS) the window is taken for silence.
constexpr double SILENCE_RMS = 0.003;

}  // namespace

float PitchDetector::Biquad::run(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
}

PitchDetector::PitchDetector()
    : linear_(WINDOW_SAMPLES), low_linear_(LOW_WINDOW), difference_(LOW_TAU_MAX + 2) {
    // Butterworth pair (Q 0.54 and 1.31) at 5 kHz: a fourth-order low-pass, about 24 dB down at
    // the 8 kHz that the decimation folds.
    const float qs[2] = {0.5412f, 1.3066f};
    for (std::size_t i = 0; i < 2; ++i) {
        const float w0 = 2.0f * std::numbers::pi_v<float> * 5000.0f / float(RATE_HZ);
        const float alpha = std::sin(w0) / (2.0f * qs[i]);
        const float cos_w0 = std::cos(w0);
        const float a0 = 1.0f + alpha;
        Biquad& f = lowpass_[i];
        f.b0 = (1.0f - cos_w0) / 2.0f / a0;
        f.b1 = (1.0f - cos_w0) / a0;
        f.b2 = f.b0;
        f.a1 = -2.0f * cos_w0 / a0;
        f.a2 = (1.0f - alpha) / a0;
    }
}

bool PitchDetector::push(float sample) {
    if (!std::isfinite(sample)) sample = 0.0f;
    window_[write_] = sample;
    write_ = (write_ + 1) % WINDOW_SAMPLES;
    const float low = lowpass_[1].run(lowpass_[0].run(sample));
    if (++decimate_phase_ == DECIMATION) {
        decimate_phase_ = 0;
        low_window_[low_write_] = low;
        low_write_ = (low_write_ + 1) % LOW_WINDOW;
    }
    if (filled_ < WINDOW_SAMPLES) ++filled_;
    if (++since_hop_ < HOP_SAMPLES || filled_ < WINDOW_SAMPLES) return false;
    since_hop_ = 0;
    analyse();
    return true;
}

double PitchDetector::full_rate_difference(std::size_t tau) const {
    const std::size_t n = WINDOW_SAMPLES - LOW_TAU_MAX * DECIMATION - 8;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double d = double(linear_[j]) - double(linear_[j + tau]);
        sum += d * d;
    }
    return sum;
}

void PitchDetector::analyse() {
    for (std::size_t i = 0; i < WINDOW_SAMPLES; ++i) linear_[i] = window_[(write_ + i) % WINDOW_SAMPLES];
    for (std::size_t i = 0; i < LOW_WINDOW; ++i) low_linear_[i] = low_window_[(low_write_ + i) % LOW_WINDOW];
    estimate_ = PitchEstimate{};
    estimate_.centre_lag_samples = WINDOW_SAMPLES / 2;

    double energy = 0.0;
    for (float x : linear_) energy += double(x) * double(x);
    if (std::sqrt(energy / double(WINDOW_SAMPLES)) < SILENCE_RMS) return;

    // The cumulative mean normalised difference d'(tau) on the decimated window.
    const std::size_t n = LOW_WINDOW - LOW_TAU_MAX - 1;
    double running = 0.0;
    difference_[0] = 1.0;
    for (std::size_t tau = 1; tau <= LOW_TAU_MAX + 1; ++tau) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const float d = low_linear_[j] - low_linear_[j + tau];
            sum += double(d) * double(d);
        }
        running += sum;
        difference_[tau] = running > 0.0 ? sum * double(tau) / running : 1.0;
    }

    // The first dip below the threshold, followed down to its bottom; else the deepest dip.
    std::size_t best = 0;
    for (std::size_t tau = LOW_TAU_MIN; tau <= LOW_TAU_MAX; ++tau) {
        if (difference_[tau] < THRESHOLD) {
            while (tau + 1 <= LOW_TAU_MAX && difference_[tau + 1] < difference_[tau]) ++tau;
            best = tau;
            break;
        }
    }
    if (best == 0) {
        best = LOW_TAU_MIN;
        for (std::size_t tau = LOW_TAU_MIN; tau <= LOW_TAU_MAX; ++tau)
            if (difference_[tau] < difference_[best]) best = tau;
    }
    const double dip = difference_[best];
    if (!(dip < VOICED_BELOW)) return;

    // Refine at 48 kHz: the smallest raw difference around three times the decimated lag, then a
    // parabola through it and its neighbours.
    const std::size_t centre = best * DECIMATION;
    std::size_t full_best = centre;
    double full_min = full_rate_difference(centre);
    for (std::size_t tau = centre - 3; tau <= centre + 3; ++tau) {
        const double d = full_rate_difference(tau);
        if (d < full_min) {
            full_min = d;
            full_best = tau;
        }
    }
    const double left = full_rate_difference(full_best - 1);
    const double right = full_rate_difference(full_best + 1);
    const double curvature = left - 2.0 * full_min + right;
    double period = double(full_best);
    if (curvature > 0.0) period += std::clamp(0.5 * (left - right) / curvature, -1.0, 1.0);
    const double hz = double(RATE_HZ) / period;
    if (!(hz >= MIN_HZ * 0.97 && hz <= MAX_HZ * 1.03)) return;
    estimate_.hz = float(hz);
    estimate_.confidence = float(std::clamp(1.0 - dip, 0.0, 1.0));
}

double midi_of_hz(double hz) {
    return 69.0 + 12.0 * std::log2(hz / 440.0);
}

const char* note_letter(int midi) {
    static const char* const NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return NAMES[((midi % 12) + 12) % 12];
}

int note_octave(int midi) {
    return (midi >= 0 ? midi : midi - 11) / 12 - 1;
}
