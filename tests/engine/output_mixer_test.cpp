#include "engine/output_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/alloc_counter.h"

namespace {

// A mixer with the producer ends of both rings kept by the test.
struct MixerRig {
    explicit MixerRig(std::uint32_t rate = 48000, unsigned channels = 2,
                      std::shared_ptr<EchoReference> reference = nullptr)
        : channels(channels) {
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        music = std::move(music_tx);
        voice = std::move(voice_tx);
        mixer = std::make_unique<OutputMixer>(shared, std::move(music_rx), std::move(voice_rx), rate,
                                              channels, nullptr, nullptr, nullptr, std::move(reference));
    }

    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * channels, 123.0f);
        mixer->render(out.data(), out.size());
        return out;
    }
    // Brings the smoothed gains to their targets with nothing playing. In single precision the
    // 0.002 steps stall about 2e-5 below a target of 1 (the step drops under half an ulp), so
    // level checks after this use a tolerance of 1e-4 of full scale.
    void settle_gains() {
        bool playing = shared->playing.load();
        shared->playing.store(false);
        render(20000);
        shared->playing.store(playing);
    }
    void push_music(std::size_t frames, StereoFrame f) {
        for (std::size_t i = 0; i < frames; ++i) ASSERT_FALSE(music.push(f).has_value());
    }
    void push_voice(std::size_t samples, float v) {
        for (std::size_t i = 0; i < samples; ++i) ASSERT_FALSE(voice.push(v).has_value());
    }
    std::size_t voice_queued() { return VOICE_RING_SAMPLES - voice.free_slots(); }
    std::size_t music_queued() { return MUSIC_RING_FRAMES - music.free_slots(); }

    unsigned channels;
    std::shared_ptr<EngineShared> shared = make_engine_shared();
    MusicProducer music;
    VoiceProducer voice;
    std::unique_ptr<OutputMixer> mixer;
};

}  // namespace

TEST(SoftClip, bends_above_the_knee_only) {
    struct Case {
        float in, out;
    };
    // 0.8 + 0.2·tanh(1) = 0.952318; tanh(46) rounds to 1 in single precision.
    for (Case c : {Case{0.0f, 0.0f}, Case{0.79f, 0.79f}, Case{-0.79f, -0.79f}, Case{0.8f, 0.8f},
                   Case{1.0f, 0.952318f}, Case{-1.0f, -0.952318f}, Case{-10.0f, -1.0f}, Case{1e30f, 1.0f}}) {
        SCOPED_TRACE(c.in);
        EXPECT_NEAR(soft_clip(c.in), c.out, 1e-6f);
        EXPECT_LE(std::fabs(soft_clip(c.in)), 1.0f);
    }
    EXPECT_TRUE(std::isnan(soft_clip(NAN)));
}

TEST(OutputMixer, new_stream_fades_in_from_silence) {
    MixerRig rig;
    rig.shared->bgm_volume.store(1.0f);
    rig.shared->playing.store(true);
    rig.push_music(2000, {0.5f, 0.5f});
    std::vector<float> out = rig.render(2000);
    // Gain after n frames: 1 − 0.998^(n+1); float accumulation stays well inside 1e-4.
    for (std::size_t n : {0u, 99u, 999u, 1999u}) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(out[2 * n], 0.5 * (1.0 - std::pow(0.998, double(n + 1))), 1e-4);
    }
    for (std::size_t n = 1; n < 2000; ++n) ASSERT_GT(out[2 * n], out[2 * (n - 1)]);
}

TEST(OutputMixer, paused_output_holds_only_the_voice_and_leaves_the_music_queued) {
    MixerRig rig;
    rig.shared->echo_level.store(0.0f);
    rig.settle_gains();
    rig.push_music(1000, {0.6f, -0.6f});
    rig.push_voice(1000, 0.25f);
    std::vector<float> out = rig.render(480);
    EXPECT_EQ(rig.music_queued(), 1000u);
    // The voice arrives one sample late through the resampler; after that it is 0.25 × voice_volume 1.
    for (std::size_t n = 1; n < 480; ++n) {
        ASSERT_NEAR(out[2 * n], 0.25f, 1e-4f) << n;
        ASSERT_EQ(out[2 * n + 1], out[2 * n]) << n;
    }
}

TEST(OutputMixer, empty_music_ring_while_playing_gives_silence) {
    MixerRig rig;
    rig.shared->playing.store(true);
    rig.settle_gains();
    std::vector<float> out = rig.render(512);
    // Only the echo line's denormal guard (1e-20 per sample) can leak through.
    for (float s : out) ASSERT_NEAR(s, 0.0f, 1e-15f);
}

TEST(OutputMixer, flush_is_acknowledged_even_while_paused) {
    MixerRig rig;
    rig.push_music(1000, {0.1f, 0.1f});
    for (int i = 0; i < 5; ++i) rig.shared->increment_flush_request();
    rig.render(256);
    EXPECT_EQ(rig.shared->flush_ack.load(), 5u);
    EXPECT_EQ(rig.music_queued(), 0u);
    // A second buffer without a new request changes nothing.
    rig.push_music(10, {0.1f, 0.1f});
    rig.render(256);
    EXPECT_EQ(rig.music_queued(), 10u);
}

// Prefill at max(F, 480) + 240 queued voice samples, discard down to that level above max(F, 480) + 1680.
// At 48 kHz a running voice takes exactly one sample per frame.
TEST(OutputMixer, voice_latency_thresholds_follow_the_buffer_size) {
    struct Case {
        std::size_t frames;
        std::size_t queued;
        std::size_t left_after;  // voice samples still queued after one buffer
    };
    const Case cases[] = {{256, 719, 719},          {256, 720, 720 - 256}, {256, 2160, 2160 - 256},
                          {256, 2161, 720 - 256},   {480, 719, 719},       {480, 720, 240},
                          {480, 2161, 240},         {481, 720, 720},       {481, 721, 721 - 481},
                          {1024, 1263, 1263},       {1024, 1264, 240},     {1024, 2704, 2704 - 1024},
                          {1024, 2705, 1264 - 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frames " << c.frames << " queued " << c.queued);
        MixerRig rig;
        rig.push_voice(c.queued, 0.5f);
        rig.render(c.frames);
        EXPECT_EQ(rig.voice_queued(), c.left_after);
    }
}

// At 44.1 kHz the voice step is 48000/44100: on underrun the current frame ramps from the last value
// toward 0 by the fractional phase, then the voice stays silent until the prefill level is back.
TEST(OutputMixer, voice_underrun_ramps_to_silence_and_waits_for_prefill) {
    MixerRig rig(44100);
    rig.shared->echo_level.store(0.0f);
    rig.shared->bgm_volume.store(0.0f);
    rig.settle_gains();
    rig.push_voice(720, 0.5f);
    std::vector<float> out;
    for (int i = 0; i < 4; ++i) {
        std::vector<float> b = rig.render(256);
        out.insert(out.end(), b.begin(), b.end());
    }
    std::size_t last_full = 0;
    for (std::size_t n = 0; n < out.size() / 2; ++n)
        if (std::fabs(out[2 * n] - 0.5f) < 1e-4f) last_full = n;
    // 720 samples at 1.088 samples per frame last about 661 frames.
    EXPECT_NEAR(double(last_full), 720.0 * 44100.0 / 48000.0, 3.0);
    float ramp = out[2 * (last_full + 1)];
    EXPECT_GE(ramp, 0.0f);
    EXPECT_LT(ramp, 0.5f);
    for (std::size_t n = last_full + 2; n < out.size() / 2; ++n) ASSERT_EQ(out[2 * n], 0.0f) << n;

    rig.push_voice(719, 0.5f);
    for (float s : rig.render(256)) ASSERT_EQ(s, 0.0f);
    rig.push_voice(1, 0.5f);
    std::vector<float> resumed = rig.render(256);
    EXPECT_NEAR(resumed[2 * 255], 0.5f, 1e-4f);
}

// An impulse in the voice comes back after echo_interval_ms (40 ms = 1920 samples at 48 kHz),
// low-passed (first sample 0.45) and, one interval later, again scaled by the clamped feedback.
TEST(OutputMixer, echo_returns_after_the_interval_with_clamped_feedback) {
    struct Case {
        float echo_repeat;
        float feedback;
    };
    for (Case c : {Case{0.5f, 0.5f}, Case{0.85f, 0.85f}, Case{2.0f, 0.85f}, Case{-1.0f, 0.0f}}) {
        SCOPED_TRACE(c.echo_repeat);
        MixerRig rig;
        rig.shared->echo_interval_ms.store(40.0f);
        rig.shared->echo_level.store(1.0f);
        rig.shared->echo_repeat.store(c.echo_repeat);
        rig.shared->bgm_volume.store(0.0f);
        rig.settle_gains();
        rig.push_voice(1, 1.0f);
        rig.push_voice(719, 0.0f);
        std::vector<float> left;
        for (int i = 0; i < 10; ++i) {
            std::vector<float> b = rig.render(480);
            for (std::size_t n = 0; n < 480; ++n) left.push_back(b[2 * n]);
            rig.push_voice(480, 0.0f);
        }
        // The resampler delays the voice by one sample.
        EXPECT_NEAR(left[1], soft_clip(1.0f), 1e-4f);
        EXPECT_NEAR(left[0], 0.0f, 1e-6f);
        EXPECT_NEAR(left[1 + 1919], 0.0f, 1e-6f);
        EXPECT_NEAR(left[1 + 1920], 0.45f, 1e-4f);
        EXPECT_NEAR(left[1 + 1921], 0.45f * 0.55f, 1e-4f);
        // Second pass: the line held r·0.45 at the first echo; the low-pass takes 0.45 of it
        // (what is left of the first echo by then, 0.45·0.55^1919, is far below float resolution).
        EXPECT_NEAR(left[1 + 3840], 0.45f * 0.45f * c.feedback, 1e-4f);
    }
}

TEST(OutputMixer, writes_left_and_right_into_any_channel_layout) {
    struct Case {
        unsigned channels;
        std::vector<float> frame;
    };
    const Case cases[] = {{1, {0.3f}}, {2, {0.4f, 0.2f}}, {6, {0.4f, 0.2f, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        MixerRig rig(48000, c.channels);
        rig.shared->bgm_volume.store(1.0f);
        rig.settle_gains();
        rig.shared->playing.store(true);
        rig.push_music(64, {0.4f, 0.2f});
        std::vector<float> out = rig.render(64);
        for (std::size_t n = 0; n < 64; ++n)
            for (unsigned ch = 0; ch < c.channels; ++ch)
                ASSERT_NEAR(out[n * c.channels + ch], c.frame[ch], 1e-4f) << n << " " << ch;
    }
}

TEST(OutputMixer, render_allocates_nothing) {
    MixerRig rig(44100, 2);
    rig.shared->playing.store(true);
    std::vector<float> buffer(2 * 512);
    rig.mixer->render(buffer.data(), buffer.size());
    std::size_t allocations = 0;
    for (int i = 0; i < 20; ++i) {
        rig.push_music(512, {0.2f, 0.1f});
        rig.push_voice(700, 0.3f);
        if (i == 10) rig.shared->increment_flush_request();
        test_support::AllocationScope scope;
        rig.mixer->render(buffer.data(), buffer.size());
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
}

namespace {

// A voice fed at the output's pace in bursts: each entry of `pattern` is how many samples of a
// 200 Hz sine (amplitude 0.5) arrive after a buffer of `frames`, repeated. Records the fill at each
// buffer's start and the left channel.
struct VoiceFeed {
    MixerRig rig;
    std::size_t frames;
    std::vector<std::size_t> pattern;
    std::size_t fed = 0;
    std::vector<std::size_t> fill_at_start;
    std::vector<float> left;

    VoiceFeed(std::size_t frames_in, std::vector<std::size_t> pattern_in, std::size_t initial)
        : frames(frames_in), pattern(std::move(pattern_in)) {
        rig.shared->echo_level.store(0.0f);
        rig.shared->bgm_volume.store(0.0f);
        rig.settle_gains();
        feed(initial);
    }
    void feed(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++fed)
            ASSERT_FALSE(rig.voice.push(0.5f * float(std::sin(2.0 * M_PI * 200.0 * double(fed) / 48000.0)))
                             .has_value());
    }
    void run(double seconds) {
        const std::size_t buffers = std::size_t(seconds * 48000.0 / double(frames));
        for (std::size_t b = 0; b < buffers; ++b) {
            fill_at_start.push_back(rig.voice_queued());
            std::vector<float> out = rig.render(frames);
            for (std::size_t n = 0; n < frames; ++n) left.push_back(out[2 * n]);
            feed(pattern[b % pattern.size()]);
        }
    }
    // Largest step between neighbouring output samples from `from` on; a 200 Hz sine at 0.5 moves at
    // most 0.013 per sample at 48 kHz, a cut without a crossfade up to 1.0.
    float largest_step(std::size_t from) const {
        float step = 0.0f;
        for (std::size_t n = std::max<std::size_t>(from, 1); n < left.size(); ++n)
            step = std::max(step, std::fabs(left[n] - left[n - 1]));
        return step;
    }
};

}  // namespace

// A fill that started high (the input opened early, or a stall filled the ring) comes down to one
// buffer's need plus the guard after about a second, without a step in the voice and without an
// underrun, however the input's bursts fall against the output buffers.
TEST(OutputMixer, voice_fill_trims_down_to_its_need_without_a_jump) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<std::size_t> pattern;
        std::size_t lowest_after;  // expected minimum fill at a buffer's start once trimmed
    };
    // Need: F + 1 at 48 kHz; the guard starts at 96.
    const Case cases[] = {
        {"steady 256", 256, {256}, 257 + 96},
        {"steady 512", 512, {512}, 513 + 96},
        {"input every third buffer", 256, {0, 0, 768}, 257 + 96},
        {"input of 480 against 512",
         512,
         {480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 480, 544,
          544, 544, 544, 544, 544, 544, 544, 544, 544, 544, 544, 544, 544, 544, 512},
         513 + 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceFeed feed(c.frames, c.pattern, 1800);
        feed.run(4.0);
        const std::size_t late = feed.fill_at_start.size() / 2;
        const std::size_t lowest =
            *std::min_element(feed.fill_at_start.begin() + std::ptrdiff_t(late), feed.fill_at_start.end());
        EXPECT_LE(lowest, c.lowest_after + 16);
        EXPECT_GE(lowest, c.frames + 1);
        EXPECT_EQ(feed.rig.mixer->voice_guard_samples(), 96u) << "an underrun happened";
        EXPECT_LT(feed.largest_step(c.frames), 0.03f);
    }
}

// After an underrun the guard widens, and the voice starts again at the need plus the guard plus
// the jitter the last clean window showed, instead of the fixed block + 240.
TEST(OutputMixer, voice_start_level_follows_the_measured_jitter_after_an_underrun) {
    VoiceFeed feed(256, {256}, 800);
    feed.run(0.01);
    EXPECT_EQ(feed.rig.mixer->voice_start_level(), 720u);
    feed.run(1.2);
    // Steady input: no jitter; need 257 + guard 96.
    EXPECT_EQ(feed.rig.mixer->voice_start_level(), 257u + 96u);
    feed.pattern = {0};
    feed.run(0.1);
    EXPECT_EQ(feed.rig.mixer->voice_guard_samples(), 96u + 120u);
    EXPECT_EQ(feed.rig.mixer->voice_start_level(), 257u + 216u);
    ASSERT_EQ(feed.rig.voice_queued(), 0u);
    feed.feed(257 + 216 - 1);
    for (float s : feed.rig.render(256)) ASSERT_EQ(s, 0.0f);
    feed.feed(1);
    std::vector<float> resumed = feed.rig.render(256);
    EXPECT_NE(resumed[2 * 255], 0.0f);
}

// The trim runs inside render: it takes nothing from the heap either.
TEST(OutputMixer, voice_trim_allocates_nothing) {
    VoiceFeed feed(256, {256}, 1800);
    std::vector<float> buffer(2 * 256);
    std::size_t allocations = 0;
    for (int i = 0; i < 400; ++i) {
        feed.feed(256);
        test_support::AllocationScope scope;
        feed.rig.mixer->render(buffer.data(), buffer.size());
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_LT(feed.rig.voice_queued(), 800u) << "the trim never ran";
}

TEST(OutputMixer, hands_what_the_device_gets_to_the_echo_reference_without_allocating) {
    // Music and voice with echo, as sent: the reference is the mean of left and right, one sample
    // late (the 48 kHz interpolation's first sample is the 0.0 before the stream), and every buffer
    // publishes its time.
    for (unsigned channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        auto reference = make_echo_reference();
        MixerRig rig(48000, channels, reference);
        RingConsumer<float> taken(reference->ring);
        rig.shared->playing.store(true);
        std::vector<float> sent;
        std::size_t allocations = 0;
        for (int i = 0; i < 10; ++i) {
            rig.push_music(480, {0.4f, -0.1f});
            rig.push_voice(700, 0.3f);
            std::vector<float> buffer(480 * channels);
            {
                test_support::AllocationScope scope;
                rig.mixer->render(buffer.data(), buffer.size());
                allocations += scope.count();
            }
            for (std::size_t f = 0; f < 480; ++f)
                sent.push_back(channels == 1 ? buffer[f]
                                             : 0.5f * (buffer[f * channels] + buffer[f * channels + 1]));
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_NE(reference->clock.load(), 0u);
        std::vector<float> got;
        while (std::optional<float> v = taken.pop()) got.push_back(*v);
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_EQ(got[0], 0.0f);
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_NEAR(got[i], sent[i - 1], 1e-6f) << i;
    }
}
