// Finding the latency check's chirp in what the microphone heard: where it is, under noise and
// music, and nothing when it is not there.

#include "engine/latency_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "rt/latency_probe.h"

namespace {

struct Heard {
    std::optional<std::size_t> chirp_at;  // where the chirp starts in the copy, or nowhere
    float chirp_gain = 1.0f;
    float noise = 0.0f;  // white noise, peak level
    float tone = 0.0f;   // a 440 Hz tone standing for the music, peak level
};

std::vector<float> copy_of(const Heard& h, const std::vector<float>& chirp) {
    std::vector<float> x(LatencyProbe::CAPTURE_SAMPLES, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = h.noise * uniform(random) +
               h.tone * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
        if (h.chirp_at && i >= *h.chirp_at && i - *h.chirp_at < chirp.size())
            x[i] += h.chirp_gain * chirp[i - *h.chirp_at];
    }
    return x;
}

}  // namespace

TEST(LatencyCheck, finds_the_chirp_where_it_starts_or_reports_none) {
    const LatencyProbe probe;
    struct Case {
        const char* what;
        Heard heard;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {"clean, 23 ms in", {1104}, 1104},
        {"quiet, under noise as loud as itself", {12345, 0.1f, 0.03f}, 12345},
        {"under music louder than itself", {7000, 0.2f, 0.0f, 0.5f}, 7000},
        {"at the very end of the copy",
         {LatencyProbe::CAPTURE_SAMPLES - LatencyProbe::CHIRP_SAMPLES},
         LatencyProbe::CAPTURE_SAMPLES - LatencyProbe::CHIRP_SAMPLES},
        {"silence (headphones)", {std::nullopt}, std::nullopt},
        {"noise only", {std::nullopt, 1.0f, 0.3f}, std::nullopt},
        {"music only", {std::nullopt, 1.0f, 0.01f, 0.5f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find_chirp(copy_of(c.heard, probe.chirp), probe.chirp), c.found);
    }
}

// The round trip runs from the chirp's start in the device buffer to its arrival in the copy.
TEST(LatencyCheck, round_trip_counts_from_the_chirp_played_to_the_chirp_heard) {
    const LatencyProbe probe;
    const std::vector<float> x = copy_of(Heard{4800}, probe.chirp);  // 100 ms into the copy
    const std::optional<double> trip = find_round_trip_ms(x, 5'000'000, probe.chirp, 5'010'000);
    ASSERT_TRUE(trip.has_value());
    EXPECT_NEAR(*trip, 90.0, 0.01);
    // Heard before it was played: a stale copy, not a measurement.
    EXPECT_FALSE(find_round_trip_ms(x, 5'000'000, probe.chirp, 5'200'000).has_value());
}
