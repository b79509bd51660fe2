#include "engine/latency_check.h"

#include <cmath>

#include "rt/audio_rings.h"

namespace {
// The chirp is there when its matched-filter peak stands this far above the filter's RMS over all
// lags. Noise alone peaks near sqrt(2 ln lags) ≈ 4.5 times its RMS, a steady tone (the music) at
// 1.4; a clean chirp reaches about 40, one under noise or music as loud as itself about 15.
constexpr double MIN_PEAK_TO_RMS = 8.0;
}  // namespace

std::optional<std::size_t> find_chirp(const std::vector<float>& captured, const std::vector<float>& chirp) {
    const std::size_t m = chirp.size();
    if (m == 0 || captured.size() < m) return std::nullopt;
    // Matched filter: the copy correlated with the chirp at every lag. Either polarity counts, as a
    // speaker or microphone may be wired inverted.
    double sum_squares = 0.0, best = 0.0;
    std::size_t best_lag = 0;
    const std::size_t lags = captured.size() - m + 1;
    for (std::size_t lag = 0; lag < lags; ++lag) {
        float dot = 0.0f;
        const float* x = captured.data() + lag;
        for (std::size_t j = 0; j < m; ++j) dot += x[j] * chirp[j];
        sum_squares += double(dot) * double(dot);
        if (std::fabs(dot) > best) {
            best = std::fabs(dot);
            best_lag = lag;
        }
    }
    const double rms = std::sqrt(sum_squares / double(lags));
    if (!(best > 0.0) || best < MIN_PEAK_TO_RMS * rms) return std::nullopt;
    return best_lag;
}

std::optional<double> find_round_trip_ms(const std::vector<float>& captured, std::uint64_t capture_start_us,
                                         const std::vector<float>& chirp, std::uint64_t played_at_us) {
    const std::optional<std::size_t> lag = find_chirp(captured, chirp);
    if (!lag) return std::nullopt;
    const double arrived_us = double(capture_start_us) + double(*lag) * 1e6 / double(VOICE_RATE);
    const double trip_ms = (arrived_us - double(played_at_us)) / 1000.0;
    if (trip_ms < 0.0) return std::nullopt;
    return trip_ms;
}
