/*
 * Each echo canceller kind is run frame by frame over synthetic music heard through a fixed room.
 * The tests measure how much echo is removed, whether a voice passes unchanged when nothing plays,
 * whether a NaN frame is recovered from without allocating, whether the environment variable
 * selects the kind, and whether the output delay matches lag().
 */
#include "mic/echo_canceller.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"

namespace {

// The run helper and every test feed audio in whole frames of this size.
constexpr std::size_t N = CANCELLER_FRAME;

// A music-like reference: low-passed noise with a few steady partials, at about −20 dBFS.
std::vector<float> music(std::size_t n, unsigned seed) {
    // The fixed seed makes each call with the same seed return the same signal.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    float lp = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // A one-pole low-pass with coefficient 0.2 smooths the Gaussian noise.
        lp += (g(rng) - lp) * 0.2f;
        const double t = double(i) / 48000.0;
        // The 220 and 330 Hz partials assume 48 kHz. Their amplitudes sum to at most 0.06.
        v[i] = 0.15f * lp + 0.03f * float(std::sin(2 * M_PI * 220.0 * t) + std::sin(2 * M_PI * 330.0 * t));
    }
    return v;
}

// The echo: direct path after 30 ms at half the level, two reflections, a short decaying tail.
std::vector<float> room(const std::vector<float>& x) {
    // The taps assume 48 kHz, so 1440 samples is 30 ms and 2300 samples is about 48 ms.
    std::vector<std::pair<std::size_t, float>> taps = {{1440, 0.5f}, {1700, -0.2f}, {2300, 0.12f}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Sixty random taps follow, every 40 samples from 2400 to 4760, shrinking by a factor of e
    // every 20 taps. Seed 5 keeps the room the same on every run.
    for (std::size_t k = 0; k < 60; ++k)
        taps.push_back({2400 + 40 * k, 0.08f * u(rng) * std::exp(-float(k) / 20.0f)});
    std::vector<float> y(x.size(), 0.0f);
    for (const auto& [at, g] : taps)
        for (std::size_t i = at; i < x.size(); ++i) y[i] += g * x[i - at];
    return y;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0.0;
    // Squares are summed in double over [from, to).
    for (std::size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
    return e;
}

std::vector<float> run(EchoCanceller& canceller, const std::vector<float>& mic,
                       const std::vector<float>& ref) {
    std::vector<float> out(mic.size(), 0.0f);
    // A trailing partial frame is never processed, so its output stays zero.
    for (std::size_t f = 0; f + N <= mic.size(); f += N) canceller.process_frame(&mic[f], &ref[f], &out[f]);
    return out;
}

struct Kind {
    EchoCancellerKind kind;
    // ERLE is the ratio of echo energy in to residual energy out, in dB.
    double min_erle_db;  // echo removed over the fifth second
};
// speexdsp's filter alone converges slowly on music; the other two start with WebRTC's.
const Kind KINDS[] = {
    {EchoCancellerKind::webrtc, 15.0}, {EchoCancellerKind::speex, 10.0}, {EchoCancellerKind::chained, 15.0}};

}  // namespace

TEST(EchoCanceller, takes_the_echo_of_the_reference_out_of_the_microphone) {
    const std::vector<float> ref = music(5 * 48000, 1);
    const std::vector<float> echo = room(ref);
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(echo_canceller_name(k.kind));
        auto canceller = make_echo_canceller(k.kind);
        ASSERT_NE(canceller, nullptr);
        EXPECT_EQ(canceller->kind(), k.kind);
        const std::vector<float> out = run(*canceller, echo, ref);
        // The fifth second gives each canceller four seconds to converge. The 1e-12 floor keeps a
        // silent output from dividing by zero.
        const double erle = 10.0 * std::log10(energy(echo, 4 * 48000, 5 * 48000) /
                                              std::max(energy(out, 4 * 48000, 5 * 48000), 1e-12));
        EXPECT_GT(erle, k.min_erle_db);
    }
}

TEST(EchoCanceller, passes_the_voice_whole_while_the_loudspeakers_are_silent) {
    // Without anything played there is no echo to take out: a voice-like signal keeps its level.
    const std::vector<float> voice = music(3 * 48000, 9);
    const std::vector<float> silence(voice.size(), 0.0f);
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(echo_canceller_name(k.kind));
        auto canceller = make_echo_canceller(k.kind);
        ASSERT_NE(canceller, nullptr);
        const std::vector<float> out = run(*canceller, voice, silence);
        // The first second is skipped. The remaining two seconds must stay within ±0.5 dB of the
        // input level.
        const double change =
            10.0 * std::log10(energy(out, 48000, 3 * 48000) / energy(voice, 48000, 3 * 48000));
        EXPECT_NEAR(change, 0.0, 0.5);
    }
}

TEST(EchoCanceller, a_nan_frame_leaves_later_frames_finite_and_processing_allocates_nothing) {
    const std::vector<float> ref = music(N * 40, 2);
    const std::vector<float> echo = room(ref);
    // The NaN sits in both the microphone and the reference for the first frame.
    std::vector<float> broken(N, 0.1f);
    broken[17] = std::numeric_limits<float>::quiet_NaN();
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(echo_canceller_name(k.kind));
        auto canceller = make_echo_canceller(k.kind);
        ASSERT_NE(canceller, nullptr);
        std::vector<float> out(N);
        std::size_t allocations = 0;
        {
            // Only allocations made while processing are counted. The canceller is built outside
            // this scope.
            test_support::AllocationScope scope;
            canceller->process_frame(broken.data(), broken.data(), out.data());
            for (std::size_t f = 0; f + N <= ref.size(); f += N)
                canceller->process_frame(&echo[f], &ref[f], out.data());
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        // out holds only the last of the forty real frames, which must come out finite.
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(EchoCanceller, the_environment_chooses_the_kind_and_unknown_names_keep_the_default) {
    struct Case {
        const char* value;
        EchoCancellerKind expected;
    } cases[] = {{"speex", EchoCancellerKind::speex},
                 {"webrtc", EchoCancellerKind::webrtc},
                 {"chained", EchoCancellerKind::chained},
                 {"nonsense", default_echo_canceller()},
                 {"", default_echo_canceller()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The final argument of 1 overwrites the value left by the previous case.
        setenv("TUNEVOX_ECHO_CANCELLER", c.value, 1);
        auto canceller = make_echo_canceller();
        ASSERT_NE(canceller, nullptr);
        EXPECT_EQ(canceller->kind(), c.expected);
    }
    // Removing the variable keeps it from steering later tests.
    unsetenv("TUNEVOX_ECHO_CANCELLER");
}

TEST(EchoCanceller, output_lags_the_microphone_by_the_stated_lag) {
    // The voice clock counts the canceller's own lag; it is right only if lag() is what the library
    // does. Noise in, nothing played: the output's best match against the input sits at lag().
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> mic(N * 200), silence(N * 200, 0.0f);
    for (float& v : mic) v = g(rng);
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(echo_canceller_name(k.kind));
        auto canceller = make_echo_canceller(k.kind);
        ASSERT_NE(canceller, nullptr);
        const std::vector<float> out = run(*canceller, mic, silence);
        std::size_t best = 0;
        double best_value = 0.0;
        // Cross-correlation over lags 0 to 2N − 1. With nothing played there is no echo to remove,
        // so the output is the input delayed and the sum peaks at that delay.
        for (std::size_t lag = 0; lag < 2 * N; ++lag) {
            double sum = 0.0;
            // Samples 48000 to 90000 come from after the first second.
            for (std::size_t i = 48000; i < 90000; ++i) sum += double(out[i + lag]) * mic[i];
            if (sum > best_value) {
                best_value = sum;
                best = lag;
            }
        }
        EXPECT_EQ(best, canceller->lag());
    }
}
