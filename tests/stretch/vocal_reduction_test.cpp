// The Stretcher's vocal reduction (CentreMask on the analysis spectra): what it takes, what it
// leaves, that it follows speed, tempo and key, that 0 is the plain stretcher bit for bit, and that
// it allocates nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "stretch/centre_mask.h"
#include "stretch/stretcher.h"
#include "support/alloc_counter.h"
#include "support/signal.h"

namespace {

constexpr std::size_t BLOCK_FRAMES = 512;
constexpr std::uint32_t RATE = 44100;

std::shared_ptr<const DecodedTrack> make_track(std::vector<float> left, std::vector<float> right,
                                               std::uint32_t rate = RATE) {
    auto track = std::make_shared<DecodedTrack>();
    track->left = std::move(left);
    track->right = std::move(right);
    track->sample_rate = rate;
    return track;
}

std::vector<float> render(Stretcher& s, std::size_t frames, float speed = 1.0f, float tempo = 1.0f,
                          float key = 0.0f) {
    std::vector<float> out(2 * frames);
    for (std::size_t done = 0; done < frames; done += BLOCK_FRAMES)
        s.process(out.data() + 2 * done, std::min(BLOCK_FRAMES, frames - done), speed, tempo, key, RATE);
    return out;
}

// Amplitude of the sine at hz in channel ch of interleaved x, over n frames from first.
double tone_level(const std::vector<float>& x, int ch, std::size_t first, std::size_t n, double hz) {
    std::complex<double> acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        acc += w * double(x[2 * (first + i) + ch]) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * double(first + i) / RATE);
    }
    return 4.0 * std::abs(acc) / double(n);  // the Hann window's mean is ½
}

double db(double ratio) {
    return 20.0 * std::log10(ratio + 1e-30);
}

// A few harmonic notes with attacks, different on the two channels, and stereo noise.
std::shared_ptr<const DecodedTrack> stereo_music(double seconds) {
    const auto frames = std::size_t(seconds * RATE);
    std::vector<float> left(frames), right(frames);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / RATE;
        const double since = std::fmod(t, 0.3);
        const double f = 200.0 * std::pow(2.0, double(int(t / 0.3) % 7) / 12.0);
        const double v = std::exp(-5.0 * since) * 0.3 * std::sin(2.0 * std::numbers::pi * f * t);
        const double c = 0.2 * std::sin(2.0 * std::numbers::pi * 523.0 * t);  // a held centred note
        left[i] = float(0.8 * v + c) + noise(rng);
        right[i] = float(0.2 * v + c) + noise(rng);
    }
    return make_track(std::move(left), std::move(right));
}

TEST(VocalReduction, zero_is_the_plain_stretcher_bit_for_bit) {
    struct Case {
        const char* name;
        float speed, tempo, key;
    };
    const Case cases[] = {
        {"neutral", 1.0f, 1.0f, 0.0f},
        {"tempo 0.8 key +3", 1.0f, 0.8f, 3.0f},
        {"speed 1.3", 1.3f, 1.0f, 0.0f},
    };
    const auto track = stereo_music(4.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stretcher plain(track);
        plain.seek(0.5);
        const auto expected = render(plain, 2 * RATE, c.speed, c.tempo, c.key);

        // Set to 0 explicitly.
        Stretcher zero(track);
        zero.seek(0.5);
        zero.set_vocal_reduction(0.0f);
        EXPECT_EQ(std::memcmp(render(zero, 2 * RATE, c.speed, c.tempo, c.key).data(), expected.data(),
                              expected.size() * sizeof(float)),
                  0);

        // On for a while, then off and sought: nothing of the mask's history may leak back in. Not
        // a number reads as off too.
        for (const float off : {0.0f, std::nanf(""), -1.0f}) {
            Stretcher used(track);
            used.set_vocal_reduction(1.0f);
            render(used, RATE, c.speed, c.tempo, c.key);
            used.set_vocal_reduction(off);
            used.seek(0.5);
            EXPECT_EQ(std::memcmp(render(used, 2 * RATE, c.speed, c.tempo, c.key).data(), expected.data(),
                                  expected.size() * sizeof(float)),
                      0)
                << off;
        }
    }
}

// A 330 Hz tone in both channels alike (the "voice") over a 770 Hz tone in the left channel only:
// the first goes, the second stays, at any speed, tempo and key (both move with the key and speed).
TEST(VocalReduction, the_centre_goes_and_the_side_stays_at_any_speed_tempo_and_key) {
    struct Case {
        const char* name;
        float speed, tempo, key;
    };
    const Case cases[] = {
        {"neutral", 1.0f, 1.0f, 0.0f},          {"key +4", 1.0f, 1.0f, 4.0f},
        {"key -5", 1.0f, 1.0f, -5.0f},          {"tempo 0.7", 1.0f, 0.7f, 0.0f},
        {"tempo 1.4", 1.0f, 1.4f, 0.0f},        {"speed 1.25", 1.25f, 1.0f, 0.0f},
        {"tempo 0.8 key +3", 1.0f, 0.8f, 3.0f},
    };
    const auto frames = std::size_t(4 * RATE);
    const auto centre = test_support::sine(330.0, RATE, frames, 0.3f);
    const auto side = test_support::sine(770.0, RATE, frames, 0.3f);
    std::vector<float> left(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = centre[i] + side[i];
    const auto track = make_track(left, centre);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double shift = std::pow(2.0, c.key / 12.0) * c.speed;
        const std::size_t from = RATE, n = RATE;  // one second of output after the start-up
        Stretcher off(track), on(track);
        off.seek(0.0);
        on.seek(0.0);
        on.set_vocal_reduction(1.0f);
        const auto dry = render(off, 2 * RATE + n, c.speed, c.tempo, c.key);
        const auto wet = render(on, 2 * RATE + n, c.speed, c.tempo, c.key);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch == 0 ? "left" : "right");
            // Measured -40 dB and more; a mask that misses the shifted bins, or acts after the
            // resynthesis with the source's bin positions, leaves the tone within a few dB.
            EXPECT_LT(
                db(tone_level(wet, ch, from, n, 330.0 * shift) / tone_level(dry, ch, from, n, 330.0 * shift)),
                -25.0);
        }
        // The side tone keeps its level (within 0.5 dB) and stays in the left channel.
        EXPECT_NEAR(
            db(tone_level(wet, 0, from, n, 770.0 * shift) / tone_level(dry, 0, from, n, 770.0 * shift)), 0.0,
            0.5);
        EXPECT_LT(tone_level(wet, 1, from, n, 770.0 * shift),
                  0.01 * tone_level(wet, 0, from, n, 770.0 * shift));
    }
}

// Centred tones at the band's edges: bass and cymbals stay, the voice's range goes; half strength
// takes about half the amplitude.
TEST(VocalReduction, band_keeps_the_bass_and_the_highs) {
    struct Case {
        double hz;
        float strength;
        double lo_db, hi_db;  // expected change of the tone's level
    };
    const Case cases[] = {
        {50.0, 1.0f, -0.5, 0.5},        {80.0, 1.0f, -0.5, 0.5},        {250.0, 1.0f, -1000.0, -25.0},
        {1000.0, 1.0f, -1000.0, -25.0}, {5000.0, 1.0f, -1000.0, -25.0}, {11000.0, 1.0f, -0.5, 0.5},
        {15000.0, 1.0f, -0.5, 0.5},     {1000.0, 0.5f, -7.0, -5.0},     {1000.0, 0.25f, -3.0, -2.0},
    };
    const auto frames = std::size_t(3 * RATE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.strength);
        const auto tone = test_support::sine(c.hz, RATE, frames, 0.3f);
        const auto track = make_track(tone, tone);
        Stretcher off(track), on(track);
        off.seek(0.0);
        on.seek(0.0);
        on.set_vocal_reduction(c.strength);
        const auto dry = render(off, frames), wet = render(on, frames);
        const double change = db(tone_level(wet, 0, RATE, RATE, c.hz) / tone_level(dry, 0, RATE, RATE, c.hz));
        EXPECT_GE(change, c.lo_db);
        EXPECT_LE(change, c.hi_db);
    }
}

// Two unrelated channels (a wide stereo pad, room noise) share nothing: the mask must leave nearly
// all of it, or it eats the accompaniment and flutters ("musical noise").
TEST(VocalReduction, unrelated_channels_are_kept) {
    const auto frames = std::size_t(4 * RATE);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = noise(rng), right[i] = noise(rng);
    const auto track = make_track(left, right);
    Stretcher off(track), on(track);
    off.seek(0.0);
    on.seek(0.0);
    on.set_vocal_reduction(1.0f);
    const auto dry = render(off, frames), wet = render(on, frames);
    const double change = db(test_support::rms(wet.data() + 2 * RATE, 4 * RATE) /
                             test_support::rms(dry.data() + 2 * RATE, 4 * RATE));
    EXPECT_GT(change, -1.0);
}

TEST(VocalReduction, allocates_nothing_while_it_is_moved_and_sought) {
    for (const std::uint32_t rate : {44100u, 48000u, 8000u, 192000u}) {
        SCOPED_TRACE(rate);
        auto music = std::const_pointer_cast<DecodedTrack>(stereo_music(3.0));
        music->sample_rate = rate;
        Stretcher s(music);
        s.seek(0.0);
        std::vector<float> block(2 * BLOCK_FRAMES);
        test_support::AllocationScope scope;
        for (int i = 0; i < 600; ++i) {
            s.set_vocal_reduction(float(i % 150) / 100.0f);  // 0 … 1.49, turned off and on again
            const float key = float(i / 100 % 5) - 2.0f;
            s.process(block.data(), BLOCK_FRAMES, 1.0f, 0.9f + 0.1f * float(i / 200), key, 48000);
            if (i % 170 == 0) s.seek(0.25 * i / 170);
        }
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST(StereoCorrelation, tells_a_mono_track_from_a_stereo_mix) {
    const auto frames = std::size_t(2 * RATE);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> a(frames), b(frames), bass(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        a[i] = noise(rng);
        b[i] = noise(rng);
        bass[i] = 0.8f * std::sin(2.0f * 3.14159265f * 55.0f * float(i) / RATE);
    }
    auto with = [&](auto f) {
        std::vector<float> l(frames), r(frames);
        for (std::size_t i = 0; i < frames; ++i) f(i, l[i], r[i]);
        return make_track(l, r);
    };
    struct Case {
        const char* name;
        std::shared_ptr<const DecodedTrack> track;
        bool nearly_mono;
    };
    const Case cases[] = {
        {"the same in both", with([&](std::size_t i, float& l, float& r) { l = r = a[i]; }), true},
        {"one side quieter", with([&](std::size_t i, float& l, float& r) { l = a[i], r = 0.5f * a[i]; }),
         true},
        {"a little stereo noise on a mono mix",
         with([&](std::size_t i, float& l, float& r) { l = a[i] + 0.05f * b[i], r = a[i] - 0.05f * b[i]; }),
         true},
        {"unrelated sides", with([&](std::size_t i, float& l, float& r) { l = a[i], r = b[i]; }), false},
        // A loud shared bass must not make a stereo mix look mono.
        {"wide mix over a centred bass", with([&](std::size_t i, float& l, float& r) {
             l = bass[i] + 0.5f * a[i] + 0.3f * b[i], r = bass[i] + 0.5f * a[i] - 0.3f * b[i];
         }),
         false},
        {"silence", with([](std::size_t, float& l, float& r) { l = r = 0.0f; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stereo_correlation(*c.track) > NEARLY_MONO_CORRELATION, c.nearly_mono)
            << stereo_correlation(*c.track);
    }
    // An empty track has nothing to correlate.
    EXPECT_EQ(stereo_correlation(DecodedTrack{}), 0.0);
}

}  // namespace
