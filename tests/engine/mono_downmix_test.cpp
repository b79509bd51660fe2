/*
 * Checks that MonoDownmix turns each interleaved frame into one mono sample, the mean of its
 * channels, and hands the block on to a MicProcessor whose output lands in the rig's voice ring.
 * It also checks that the mono buffer allocates only when a block is larger than every block
 * before it. MicRig builds the chain and keeps the ring's consumer, the test moves the processor
 * into the downmix, and drain then empties the ring.
 */
#include "engine/mono_downmix.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/alloc_counter.h"

namespace {

// A microphone chain that passes its input on unchanged, with the voice ring's consumer kept here.
struct MicRig {
    MicRig() {
        shared->mic_on.store(true);
        shared->gate_db.store(-80.0f);
        shared->low_cut.store(false);
        auto [tx, rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        voice = std::move(rx);
        mic = std::make_unique<MicProcessor>(shared, std::move(tx), 48000);
    }
    std::vector<float> drain() {
        std::vector<float> out;
        while (std::optional<float> v = voice.pop()) out.push_back(*v);
        return out;
    }

    std::shared_ptr<EngineShared> shared = make_engine_shared();
    VoiceConsumer voice;
    std::unique_ptr<MicProcessor> mic;
};

}  // namespace

TEST(MonoDownmix, averages_the_channels_of_each_frame) {
    struct Case {
        unsigned channels;
        std::vector<float> interleaved;
        std::vector<float> mono;
    };
    // Worked cases: {0.2, 0.4} averages to 0.3 and {-1, 1} to 0, four channels {1, 0, 0, 0} give
    // 0.25, and one channel passes through unchanged.
    const Case cases[] = {{2, {0.2f, 0.4f, -1.0f, 1.0f}, {0.3f, 0.0f}},
                          {2, {0.5f, -0.5f}, {0.0f}},
                          {4, {1.0f, 0.0f, 0.0f, 0.0f}, {0.25f}},
                          {1, {0.1f, -0.2f}, {0.1f, -0.2f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        MicRig rig;
        MonoDownmix downmix(c.channels, std::move(rig.mic));
        downmix.process(c.interleaved.data(), c.interleaved.size());
        ASSERT_EQ(downmix.mono().size(), c.mono.size());
        for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(downmix.mono()[i], c.mono[i]);
        // Every mono sample must reach the voice ring, so the drained count equals the frame
        // count.
        EXPECT_EQ(rig.drain().size(), c.mono.size());
    }
}

TEST(MonoDownmix, buffer_grows_only_for_a_larger_block_than_ever_before) {
    MicRig rig;
    MonoDownmix downmix(2, std::move(rig.mic));
    std::vector<float> block(2 * MonoDownmix::RESERVED_SAMPLES, 0.0f);
    {
        test_support::AllocationScope scope;
        downmix.process(block.data(), block.size());
        downmix.process(block.data(), 2 * 480);
        EXPECT_EQ(scope.count(), 0u);
    }
    rig.drain();
    std::vector<float> big(2 * (MonoDownmix::RESERVED_SAMPLES + 1), 0.0f);
    test_support::AllocationScope scope;
    downmix.process(big.data(), big.size());
    // One frame more than RESERVED_SAMPLES must cost exactly one allocation, the grown mono
    // buffer.
    EXPECT_EQ(scope.count(), 1u);
    EXPECT_EQ(downmix.mono().size(), MonoDownmix::RESERVED_SAMPLES + 1);
}
