// The output mixer with the voice handed over in the same callback (one clock for microphone and
// output): how late the voice plays, that a chain delivering in bursts plays without dropouts, and
// that voice queued for no reason is let go again.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/output_mixer.h"
#include "support/alloc_counter.h"

namespace {

struct DirectRig {
    explicit DirectRig(std::uint32_t rate = 48000) {
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        music = std::move(music_tx);
        voice = std::move(voice_tx);
        shared->echo_level.store(0.0f);
        shared->bgm_volume.store(0.0f);
        mixer = std::make_unique<OutputMixer>(shared, std::move(music_rx), std::move(voice_rx), rate, 2);
        mixer->use_direct_voice();
        // Gains to their targets with no voice queued (the voice is silent meanwhile).
        render(20000);
    }
    // One buffer of the left channel.
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * 2, 123.0f);
        mixer->render(out.data(), out.size());
        std::vector<float> left(frames);
        for (std::size_t i = 0; i < frames; ++i) left[i] = out[2 * i];
        return left;
    }
    void push(std::size_t samples, float v) {
        for (std::size_t i = 0; i < samples; ++i) ASSERT_FALSE(voice.push(v).has_value());
    }
    std::size_t queued() { return VOICE_RING_SAMPLES - voice.free_slots(); }

    std::shared_ptr<EngineShared> shared = make_engine_shared();
    MusicProducer music;
    VoiceProducer voice;
    std::unique_ptr<OutputMixer> mixer;
};

}  // namespace

// A chain that hands over one buffer's worth per callback is heard in that same callback, one
// sample later (the interpolation), whatever the cycle's length, and nothing stays queued.
TEST(OutputMixerDirect, voice_of_this_cycle_plays_in_this_cycle) {
    for (const std::size_t frames : {64u, 128u, 256u, 512u, 1024u}) {
        SCOPED_TRACE(testing::Message() << "frames " << frames);
        DirectRig rig;
        for (int cycle = 0; cycle < 4; ++cycle) {
            // An impulse in the middle of the block.
            for (std::size_t i = 0; i < frames; ++i) rig.push(1, i == frames / 2 ? 0.5f : 0.0f);
            const std::vector<float> out = rig.render(frames);
            ASSERT_EQ(rig.queued(), 0u);
            if (cycle == 0) continue;  // the first frame of the first cycle starts the interpolation
            for (std::size_t i = 0; i < frames; ++i) {
                const float want = i == frames / 2 + 1 ? 0.5f : 0.0f;
                ASSERT_NEAR(out[i], want, 1e-4f) << "cycle " << cycle << " frame " << i;
            }
        }
    }
}

// The suppressor hands over 480 samples at a time: after the first dry spells the mixer keeps just
// enough in reserve, and a steady voice then plays without a single silent frame.
TEST(OutputMixerDirect, bursts_of_suppressor_frames_play_without_dropouts) {
    struct Case {
        std::size_t frames;
        std::uint32_t rate;
    };
    for (const Case c : {Case{128, 48000}, Case{64, 48000}, Case{256, 48000}, Case{128, 44100}}) {
        SCOPED_TRACE(testing::Message() << "frames " << c.frames << " rate " << c.rate);
        DirectRig rig(c.rate);
        double produced = 0.0;  // 48 kHz samples the chain has taken in, as a fraction
        std::size_t emitted = 0;
        std::size_t silent_late = 0;
        std::size_t most_queued = 0;
        const int cycles = int(3.0 * c.rate / c.frames);  // three seconds
        for (int cycle = 0; cycle < cycles; ++cycle) {
            produced += double(c.frames) * 48000.0 / double(c.rate);
            while (emitted + 480 <= std::size_t(produced)) {
                rig.push(480, 0.5f);
                emitted += 480;
            }
            most_queued = cycle > cycles / 2 ? std::max(most_queued, rig.queued()) : 0;
            const std::vector<float> out = rig.render(c.frames);
            if (cycle > cycles / 2)
                for (const float x : out) silent_late += std::fabs(x - 0.5f) > 1e-3f;
        }
        EXPECT_EQ(silent_late, 0u);
        // No more than a suppressor frame and a cycle (in 48 kHz samples) in reserve.
        EXPECT_LE(double(most_queued), 480.0 + std::ceil(double(c.frames) * 48000.0 / double(c.rate)) + 2.0);
    }
}

// Voice that stays queued for a whole second (a burst that is over, a stall) is dropped; the voice
// is then as early as the chain allows again.
TEST(OutputMixerDirect, voice_queued_for_a_second_is_dropped) {
    DirectRig rig;
    rig.push(128 + 600, 0.5f);
    for (int cycle = 0; cycle < 400; ++cycle) {  // a little over a second of 128-frame cycles
        rig.push(128, 0.5f);
        rig.render(128);
    }
    EXPECT_EQ(rig.queued(), 0u);
}

TEST(OutputMixerDirect, render_allocates_nothing) {
    DirectRig rig(44100);
    rig.shared->playing.store(true);
    std::vector<float> buffer(2 * 128);
    std::size_t allocations = 0;
    for (int i = 0; i < 400; ++i) {
        for (int k = 0; k < 140; ++k) (void)rig.voice.push(0.3f);
        (void)rig.music.push({0.2f, 0.1f});
        test_support::AllocationScope scope;
        rig.mixer->render(buffer.data(), buffer.size());
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
}
