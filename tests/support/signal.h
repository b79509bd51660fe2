#pragma once
// Measurements on synthetic test signals: sines, RMS, dominant frequency.

#include <cstddef>
#include <vector>

namespace test_support {

std::vector<float> sine(double freq_hz, double rate_hz, std::size_t frames, float amplitude = 0.5f,
                        double phase = 0.0);
double rms(const float* x, std::size_t n, std::size_t stride = 1);
// Frequency of the strongest component, found by zero-crossing counting refined with interpolation;
// good to a fraction of a hertz for a clean sine of a few thousand samples.
double zero_crossing_frequency(const float* x, std::size_t n, double rate_hz, std::size_t stride = 1);
// Strongest frequency by a Goertzel scan over [lo, hi] in steps of step_hz.
double peak_frequency(const float* x, std::size_t n, double rate_hz, double lo_hz, double hi_hz,
                      double step_hz, std::size_t stride = 1);

}  // namespace test_support
