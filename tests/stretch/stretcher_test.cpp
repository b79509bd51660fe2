#include "stretch/stretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_counter.h"
#include "support/signal.h"

namespace {

constexpr std::size_t BLOCK_FRAMES = 512;  // what the engine worker asks for at a time

std::shared_ptr<const DecodedTrack> make_track(std::vector<float> left, std::vector<float> right,
                                               std::uint32_t rate) {
    auto track = std::make_shared<DecodedTrack>();
    track->left = std::move(left);
    track->right = std::move(right);
    track->sample_rate = rate;
    return track;
}

// A few harmonic notes with attacks and a little noise, different on the two channels.
std::shared_ptr<const DecodedTrack> music_track(double seconds, std::uint32_t rate) {
    const auto frames = std::size_t(seconds * rate);
    std::vector<float> left(frames), right(frames);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double note_t = std::fmod(t, 0.4);
        const double f0 = 220.0 * std::pow(2.0, double(int(t / 0.4) % 5) / 12.0);
        const double env = std::exp(-4.0 * note_t);
        double l = 0.0, r = 0.0;
        for (int h = 1; h <= 4; ++h) {
            l += env * 0.2 / h * std::sin(2.0 * std::numbers::pi * f0 * h * t);
            r += env * 0.2 / h * std::sin(2.0 * std::numbers::pi * f0 * 1.5 * h * t + h);
        }
        left[i] = float(l) + noise(rng);
        right[i] = float(r) + noise(rng);
    }
    return make_track(std::move(left), std::move(right), rate);
}

// Renders frames output frames in worker-sized blocks; returns them interleaved.
std::vector<float> render(Stretcher& s, std::size_t frames, float speed, float tempo, float key,
                          std::uint32_t out_rate) {
    std::vector<float> out(2 * frames);
    for (std::size_t done = 0; done < frames; done += BLOCK_FRAMES)
        s.process(out.data() + 2 * done, std::min(BLOCK_FRAMES, frames - done), speed, tempo, key, out_rate);
    return out;
}

// Source time, in frames, of the next frame process() will emit (what the engine reports).
double position_frames(const Stretcher& s) {
    return s.anchor() - std::max(s.buffered_frames(), 0.0) / s.stretch();
}

double max_abs(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
}

// The music with a noise burst every 5311 frames on top: onsets at many offsets from the frames.
std::shared_ptr<const DecodedTrack> music_with_bursts(double seconds, std::uint32_t rate) {
    auto track = std::const_pointer_cast<DecodedTrack>(music_track(seconds, rate));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (std::size_t start = 500; start + 5311 <= track->frames(); start += 5311)
        for (std::size_t i = 0; i < 300; ++i) {
            const float v = noise(rng) * std::exp(-float(i) / 100.0f);
            track->left[start + i] += v;
            track->right[start + i] -= v;
        }
    return track;
}

TEST(Stretcher, neutral_controls_reproduce_the_source_after_the_fade_in) {
    constexpr std::uint32_t RATE = 48000;
    for (const auto& track : {music_track(3.0, RATE), music_with_bursts(3.0, RATE)}) {
        Stretcher s(track);
        // Leave rotations, accumulators and the buffer in a non-neutral state first: the seek must clear
        // them.
        render(s, RATE / 2, 1.0f, 0.7f, 2.0f, RATE);
        s.seek(0.5);
        const std::size_t start = RATE / 2;
        const std::size_t frames = 2 * RATE;
        auto out = render(s, frames, 1.0f, 1.0f, 0.0f, RATE);

        double worst = 0.0;
        for (std::size_t i = 3072; i < frames; ++i) {
            worst = std::max(worst, double(std::fabs(out[2 * i] - track->left[start + i])));
            worst = std::max(worst, double(std::fabs(out[2 * i + 1] - track->right[start + i])));
        }
        // Measured -138 dB below full scale; float FFT round trips of a signal peaking near 0.5
        // stay far below -110 dB, while any phase or alignment fault shows at -20 dB or worse.
        EXPECT_LT(20.0 * std::log10(worst + 1e-30), -110.0);
        // The fade-in is a partial sum of windows: never louder than the source.
        for (std::size_t i = 0; i < 3072; ++i)
            EXPECT_LE(std::fabs(out[2 * i]), std::fabs(track->left[start + i]) + 1e-5f);
    }
}

struct ShapeCase {
    const char* name;
    float speed, tempo, key;
    std::uint32_t source_rate, out_rate;
    double length_factor;  // output duration ÷ source duration
    double pitch_factor;   // output frequency ÷ source frequency
};

// A 440 Hz burst from 0.25 s to 1.75 s: its edges give the length, its middle the pitch.
TEST(Stretcher, speed_tempo_and_key_change_length_and_pitch_as_named) {
    const ShapeCase cases[] = {
        {"neutral 44.1 kHz to 48 kHz", 1.0f, 1.0f, 0.0f, 44100, 48000, 1.0, 1.0},
        {"key +12", 1.0f, 1.0f, 12.0f, 48000, 48000, 1.0, 2.0},
        {"key -12", 1.0f, 1.0f, -12.0f, 44100, 48000, 1.0, 0.5},
        {"tempo 0.5", 1.0f, 0.5f, 0.0f, 48000, 48000, 2.0, 1.0},
        {"speed 1.5", 1.5f, 1.0f, 0.0f, 48000, 48000, 1.0 / 1.5, 1.5},
        {"tempo 0.8 key +3", 1.0f, 0.8f, 3.0f, 44100, 48000, 1.25, std::pow(2.0, 0.25)},
    };
    constexpr double TONE_HZ = 440.0, BURST_START_S = 0.25, BURST_END_S = 1.75;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rate = c.source_rate;
        auto tone = test_support::sine(TONE_HZ, rate, std::size_t(2.5 * rate));
        for (std::size_t i = 0; i < tone.size(); ++i)
            if (i < BURST_START_S * rate || i >= BURST_END_S * rate) tone[i] = 0.0f;
        Stretcher s(make_track(tone, tone, rate));
        s.seek(0.0);
        const auto frames = std::size_t(2.5 * c.out_rate * c.length_factor);
        auto out = render(s, frames, c.speed, c.tempo, c.key, c.out_rate);

        // The output starts at the source's start, on the time line 1 ÷ (speed × tempo): the edges
        // fall at their source times scaled by that, with no lead or lag.
        const double stretch = std::pow(2.0, c.key / 12.0) / c.tempo;

        // Burst edges where a 5 ms RMS, taken every 0.5 ms, crosses half the burst's RMS; the vocoder
        // smears an edge over a window, symmetrically, so the half-way crossing stays put.
        const std::size_t window = c.out_rate / 200, step = c.out_rate / 2000;
        std::vector<double> env;
        for (std::size_t b = 0; b + window <= frames; b += step)
            env.push_back(test_support::rms(out.data() + 2 * b, window, 2));
        const double half = 0.5 * 0.5 / std::sqrt(2.0);
        const auto first = std::find_if(env.begin(), env.end(), [&](double e) { return e > half; });
        const auto last = std::find_if(env.rbegin(), env.rend(), [&](double e) { return e > half; });
        ASSERT_NE(first, env.end());
        // Window centres.
        const double start_s = (double(first - env.begin()) * step + window / 2) / c.out_rate;
        const double end_s = (double(env.rend() - last - 1) * step + window / 2) / c.out_rate;
        // 5 ms where the grains keep their spacing (L >= 1; measured within 4 ms, the width of the
        // envelope window); a compressing vocoder (L = 0.5) spreads each edge unevenly over the grains
        // that hold it, measured 13 ms, so 20 ms there. A lost or doubled hop would show as 21 ms or more.
        const double tolerance_s = stretch < 1.0 ? 0.020 : 0.005;
        EXPECT_NEAR(end_s - start_s, (BURST_END_S - BURST_START_S) * c.length_factor, tolerance_s);
        EXPECT_NEAR(start_s, BURST_START_S * c.length_factor, tolerance_s);

        // Pitch over 0.5 s in the middle of the burst: measured exact to 1 mHz; 0.1 Hz allows for the
        // counter's interpolation, a wrong factor is off by hertz.
        const auto mid = std::size_t(1.0 * c.length_factor * c.out_rate);
        const double hz =
            test_support::zero_crossing_frequency(out.data() + 2 * mid, c.out_rate / 2, c.out_rate, 2);
        EXPECT_NEAR(hz, TONE_HZ * c.pitch_factor, 0.1);
        EXPECT_NEAR(
            test_support::zero_crossing_frequency(out.data() + 2 * mid + 1, c.out_rate / 2, c.out_rate, 2),
            hz, 1e-9);

        // The reported position follows the output; the analysis position is rounded to whole frames.
        const double expected = double(frames) * c.speed * c.tempo * rate / c.out_rate;
        EXPECT_NEAR(position_frames(s), expected, 1.0);
    }
}

TEST(Stretcher, kernel_is_rebuilt_only_when_the_ratio_moves_by_1e_9) {
    Stretcher s(make_track(std::vector<float>(1000), std::vector<float>(1000), 48000));
    float dummy[2];
    s.process(dummy, 0, 1.0f, 1.0f, 0.0f, 48000);
    EXPECT_EQ(s.kernel_builds(), 1u);
    // The ratio is 2^(key/12) here: key 1e-8 moves it by 5.8e-10, 1.6e-8 by 9.2e-10 (both below).
    s.process(dummy, 0, 1.0f, 1.0f, 1e-8f, 48000);
    s.process(dummy, 0, 1.0f, 1.0f, 1.6e-8f, 48000);
    s.process(dummy, 0, 1.0f, 0.6f, 0.0f, 48000);  // tempo does not enter the ratio
    EXPECT_EQ(s.kernel_builds(), 1u);
    s.process(dummy, 0, 1.0f, 1.0f, 2e-8f, 48000);  // 1.16e-9
    EXPECT_EQ(s.kernel_builds(), 2u);
    s.process(dummy, 1, 1.0f, 1.0f, 2e-8f, 44100);
    s.process(dummy, 1, 1.2f, 1.0f, 2e-8f, 44100);
    EXPECT_EQ(s.kernel_builds(), 4u);
}

TEST(Stretcher, seek_outside_the_track_gives_silence_or_the_start) {
    constexpr std::uint32_t RATE = 44100;
    auto track = music_track(1.0, RATE);
    {
        Stretcher s(track);
        s.seek(5.0);
        auto out = render(s, RATE, 1.0f, 1.0f, 0.0f, 48000);
        EXPECT_EQ(max_abs(out), 0.0);
    }
    Stretcher at_zero(track);
    at_zero.seek(0.0);
    const auto reference = render(at_zero, RATE / 2, 1.1f, 0.9f, 1.0f, 48000);
    ASSERT_GT(max_abs(reference), 0.1);
    for (double seconds : {-3.0, std::nan("")}) {
        SCOPED_TRACE(seconds);
        Stretcher s(track);
        render(s, 5000, 1.0f, 1.0f, 0.0f, 48000);
        s.seek(seconds);
        EXPECT_EQ(render(s, RATE / 2, 1.1f, 0.9f, 1.0f, 48000), reference);
    }
}

TEST(Stretcher, first_frame_after_seek_and_onsets_use_zero_rotation_with_a_hold) {
    constexpr std::uint32_t RATE = 48000;
    // One second of steady tone, then a tone rising 12 dB per 1024 frames: every frame is an onset
    // candidate (flux ÷ total near 0.75), so the hold alone decides which frames take it.
    const std::size_t steady = RATE, rising = 24 * 1024;
    std::vector<float> x(steady + rising);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double gain = i < steady ? 0.3 : 1e-8 * std::pow(4.0, double(i - steady) / 1024.0);
        x[i] = float(gain * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / RATE));
    }
    Stretcher s(make_track(x, x, RATE));
    float frame[2];
    auto next_choice = [&] {
        const auto before = s.analysis_frames();
        while (s.analysis_frames() == before) s.process(frame, 1, 1.0f, 1.0f, 0.0f, RATE);
        return s.last_rotation();
    };

    s.seek(0.3);
    EXPECT_EQ(next_choice(), Stretcher::Rotation::zero_reset);
    EXPECT_EQ(next_choice(), Stretcher::Rotation::peak_locked);
    EXPECT_EQ(next_choice(), Stretcher::Rotation::peak_locked);

    // Well inside the rising part: the analysis and reference frames both see it.
    s.seek(double(steady + 4096) / RATE);
    std::vector<Stretcher::Rotation> choices;
    std::vector<std::uint32_t> holds;
    for (int i = 0; i < 10; ++i) {
        choices.push_back(next_choice());
        holds.push_back(s.transient_hold());
    }
    using R = Stretcher::Rotation;
    const std::vector<R> expected = {R::zero_onset, R::peak_locked, R::peak_locked, R::peak_locked,
                                     R::zero_onset, R::peak_locked, R::peak_locked, R::peak_locked,
                                     R::zero_onset, R::peak_locked};
    EXPECT_EQ(choices, expected);
    EXPECT_EQ(holds, (std::vector<std::uint32_t>{4, 3, 2, 1, 4, 3, 2, 1, 4, 3}));
}

TEST(Stretcher, buffer_stays_bounded_over_long_renders) {
    constexpr std::uint32_t RATE = 44100, OUT_RATE = 48000;
    auto track = music_track(20.0, RATE);
    struct Case {
        float speed, tempo, key;
    };
    // Each case renders 20 s of output, that is 0.3 to 1.8 minutes of stretched frames and 6 to 40
    // compactions.
    for (const Case c : {Case{1.0f, 0.5f, 0.0f}, Case{1.5f, 1.0f, 0.0f}, Case{1.0f, 1.0f, -12.0f},
                         Case{1.0f, 1.0f, 12.0f}, Case{1.5f, 1.5f, 12.0f}}) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.tempo << " " << c.key);
        Stretcher s(track);
        s.seek(0.0);
        const std::size_t capacity = s.fifo_capacity();
        EXPECT_EQ(capacity, 131072u);
        std::vector<float> block(2 * BLOCK_FRAMES);
        double lowest = 1e300, highest = 0.0;
        std::size_t largest = 0;
        for (std::size_t done = 0; done < 20 * OUT_RATE; done += BLOCK_FRAMES) {
            s.process(block.data(), BLOCK_FRAMES, c.speed, c.tempo, c.key, OUT_RATE);
            lowest = std::min(lowest, s.read_pos());
            highest = std::max(highest, s.read_pos());
            largest = std::max(largest, s.fifo_size());
        }
        EXPECT_GE(lowest, 16.0);
        EXPECT_LE(highest, 65537.0);
        EXPECT_GT(highest, 60000.0);  // compaction really happened
        EXPECT_LE(largest, capacity);
        EXPECT_EQ(s.fifo_capacity(), capacity);
    }
}

TEST(Stretcher, process_allocates_nothing_from_the_first_call_on_at_any_rates) {
    struct Case {
        std::uint32_t source_rate, out_rate;
    };
    // The first call after construction builds the resampler kernel; other source rates give other
    // ratios, hops and compaction points.
    for (const Case c : {Case{44100, 48000}, Case{48000, 48000}, Case{22050, 48000}, Case{96000, 44100},
                         Case{8000, 48000}, Case{384000, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.source_rate << " Hz to " << c.out_rate << " Hz");
        Stretcher s(music_track(4.0, c.source_rate));
        s.seek(0.0);
        std::vector<float> block(2 * BLOCK_FRAMES);
        test_support::AllocationScope scope;
        // New ratios (kernel rebuilds), new hops, onsets in the music, compactions and the silence
        // past the end.
        for (int i = 0; i < 1200; ++i) {
            const float key = float(i / 100 % 5) - 2.0f;
            s.process(block.data(), BLOCK_FRAMES, 1.0f + 0.1f * float(i / 300), 0.8f, key, c.out_rate);
        }
        s.seek(1.0);
        s.process(block.data(), BLOCK_FRAMES, 1.0f, 1.0f, 0.0f, 44100);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(s.fifo_capacity(), 131072u);
    }
}

// A file may claim any sample rate (a 111-byte .au says 268,435,456 Hz), and the controls reach
// extremes too: the resampler then advances thousands of stretched frames per output frame. The
// buffer must neither grow nor be read or cut outside its bounds, and the reported position must keep
// following the output.
TEST(Stretcher, huge_ratios_stay_within_the_buffer_without_allocating) {
    struct Case {
        const char* name;
        std::uint32_t source_rate, out_rate;
        float speed, key;
        bool position_kept;  // the position can still be checked in double precision
    };
    const Case cases[] = {
        {".au header claiming 268435456 Hz", 268435456, 48000, 1.0f, 0.0f, true},
        {"WAV patched to 20 MHz", 20000000, 48000, 1.0f, 0.0f, true},
        {"render extremes: 384 kHz to 8 kHz, speed 4, key +24", 384000, 8000, 4.0f, 24.0f, true},
        {"output rate of 1 Hz", 44100, 1, 1.0f, 0.0f, true},
        {"speed 1e30", 48000, 48000, 1e30f, 0.0f, false},
        {"largest rate and speed", 4294967295u, 1, 3e38f, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source as such: long enough that the first blocks play sound, not silence past its end.
        auto track = music_track(1.0, 48000);
        std::const_pointer_cast<DecodedTrack>(track)->sample_rate = c.source_rate;
        Stretcher s(track);
        s.seek(0.0);
        std::vector<float> block(2 * BLOCK_FRAMES);
        const double ratio = std::exp2(double(c.key) / 12.0) * double(c.speed) * c.source_rate / c.out_rate;
        const double stretch = std::exp2(double(c.key) / 12.0);
        bool finite = true;
        test_support::AllocationScope scope;
        for (int b = 1; b <= 6; ++b) {
            s.process(block.data(), BLOCK_FRAMES, c.speed, 1.0f, c.key, c.out_rate);
            for (float v : block) finite = finite && std::isfinite(v);
            ASSERT_GE(s.read_pos(), 16.0);
            ASSERT_LE(s.fifo_size(), 131072u);
            if (c.position_kept && s.buffered_frames() >= 0.0) {
                // Within a hop and the last output frame's step of where the output has got to.
                const double expected = double(b) * BLOCK_FRAMES * ratio / stretch;
                EXPECT_NEAR(position_frames(s), expected, 2048.0 + ratio / stretch) << "block " << b;
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(s.fifo_capacity(), 131072u);
    }
}

TEST(Stretcher, invalid_ratio_gives_silence_without_touching_the_state) {
    Stretcher s(music_track(1.0, 44100));
    std::vector<float> block(2 * BLOCK_FRAMES, 1.0f);
    s.process(block.data(), BLOCK_FRAMES, 1.0f, 1.0f, 0.0f, 0);
    s.process(block.data(), BLOCK_FRAMES, -1.0f, 1.0f, 0.0f, 48000);
    s.process(block.data(), BLOCK_FRAMES, std::nanf(""), 1.0f, 0.0f, 48000);
    EXPECT_EQ(max_abs(block), 0.0);
    EXPECT_EQ(s.read_pos(), 16.0);
    EXPECT_EQ(s.analysis_frames(), 0u);
}

}  // namespace

// Noise bursts (decaying by e every 4 ms, one every 0.37 s) keep their attack: at tempo 0.8 and at
// key ±3 the energy of each burst stays in the 5 ms after its onset, and almost nothing of it comes
// out before it. Onsets are measured where the source's fall on the output time line.
TEST(Stretcher, noise_bursts_stay_sharp_without_pre_echo) {
    constexpr std::uint32_t RATE = 44100;
    const auto period = std::size_t(0.37 * RATE);
    std::vector<float> x(6 * period, 0.0f);
    std::vector<std::size_t> onsets;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t start = period / 2; start + period <= x.size(); start += period) {
        onsets.push_back(start);
        for (std::size_t i = 0; i < RATE / 10; ++i)
            x[start + i] = 0.5f * noise(rng) * float(std::exp(-double(i) / (0.004 * RATE)));
    }
    struct Case {
        float tempo, key;
    };
    for (const Case c : {Case{0.8f, 0.0f}, Case{1.0f, 3.0f}, Case{1.0f, -3.0f}, Case{0.5f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "tempo " << c.tempo << " key " << c.key);
        Stretcher s(make_track(x, x, RATE));
        s.seek(0.0);
        const auto frames = std::size_t(double(x.size()) / c.tempo);
        const auto out = render(s, frames, 1.0f, c.tempo, c.key, RATE);
        const std::size_t ms = RATE / 1000;
        double before = 0.0, after = 0.0, all = 0.0;
        for (std::size_t so : onsets) {
            const auto o = std::size_t(std::llround(double(so) / c.tempo));
            for (std::size_t i = o - 10 * ms; i < o + 10 * ms; ++i) {
                const double e = double(out[2 * i]) * out[2 * i];
                all += e;
                if (i < o) before += e;
                if (i >= o && i < o + 5 * ms) after += e;
            }
        }
        // Source: 0.92 and nothing before. A phase vocoder's 4096-frame grains give about 0.5 and
        // -5 dB, each grain carrying its own copy of the burst.
        EXPECT_GE(after / all, 0.8);
        EXPECT_LE(10.0 * std::log10(before / all), -20.0);
    }
}
