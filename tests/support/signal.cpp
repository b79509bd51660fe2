/*
 * Builds sine test signals and measures recorded ones: RMS level, frequency from rising zero
 * crossings, and the strongest frequency by a Goertzel scan. Each measurement reads x[i * stride],
 * so one channel of interleaved audio is measured in place.
 */
#include "support/signal.h"

#include <cmath>
#include <numbers>

namespace test_support {

std::vector<float> sine(double freq_hz, double rate_hz, std::size_t frames, float amplitude, double phase) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * freq_hz * double(i) / rate_hz + phase));
    return out;
}

double rms(const float* x, std::size_t n, std::size_t stride) {
    // An empty input gives 0 instead of dividing by zero.
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i * stride]) * x[i * stride];
    return std::sqrt(sum / double(n));
}

double zero_crossing_frequency(const float* x, std::size_t n, double rate_hz, std::size_t stride) {
    // Rising zero crossings located with linear interpolation; frequency from first to last.
    double first = -1.0, last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        float a = x[(i - 1) * stride], b = x[i * stride];
        if (a < 0.0f && b >= 0.0f) {
            // Fraction of the step where the line from a to b reaches zero: a = -0.2, b = 0.6 puts
            // it a quarter past i - 1.
            double t = double(i - 1) + double(-a) / double(b - a);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    // crossings - 1 whole periods span last - first samples: 11 crossings 1000 samples apart at 48
    // kHz give 480 Hz.
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * rate_hz / (last - first);
}

double peak_frequency(const float* x, std::size_t n, double rate_hz, double lo_hz, double hi_hz,
                      double step_hz, std::size_t stride) {
    double best_f = lo_hz, best_p = -1.0;
    for (double f = lo_hz; f <= hi_hz; f += step_hz) {
        double w = 2.0 * std::numbers::pi * f / rate_hz;
        double coeff = 2.0 * std::cos(w), s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double s = x[i * stride] + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Goertzel power at f; the strict comparison keeps the lowest of equal peaks, and an empty
        // range returns lo_hz.
        double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    return best_f;
}

}  // namespace test_support
