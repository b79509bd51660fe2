// The output mixer's side doors for the recorder: the tap copies what is heard, split into music and
// voice, only while a take is requested, with how late the voice is; a preview plays a take in place
// of the backing track. Both stay allocation-free.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine/output_mixer.h"
#include "support/alloc_counter.h"

namespace {

constexpr std::uint32_t RATE = 48000;

struct TapRig {
    TapRig() {
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        music = std::move(music_tx);
        voice = std::move(voice_tx);
        mixer = std::make_unique<OutputMixer>(shared, std::move(music_rx), std::move(voice_rx), RATE, 2, tap,
                                              preview);
    }
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * 2);
        mixer->render(out.data(), out.size());
        return out;
    }
    std::vector<RecordFrame> drain() {
        std::vector<RecordFrame> frames;
        while (auto f = tap->consumer.pop()) frames.push_back(*f);
        return frames;
    }

    std::shared_ptr<EngineShared> shared = make_engine_shared();
    std::shared_ptr<RecordTap> tap = std::make_shared<RecordTap>(RATE);
    std::shared_ptr<PreviewSlot> preview = std::make_shared<PreviewSlot>();
    MusicProducer music;
    VoiceProducer voice;
    std::unique_ptr<OutputMixer> mixer;
};

}  // namespace

TEST(RecordTap, copies_what_is_heard_only_while_a_take_is_requested) {
    TapRig rig;
    rig.shared->playing.store(true);
    rig.shared->echo_level.store(0.0f);
    for (int i = 0; i < 4800; ++i) rig.music.push({0.25f, -0.5f});
    for (int i = 0; i < 4800; ++i) rig.voice.push(0.1f * float(i % 7));

    rig.render(512);
    EXPECT_TRUE(rig.drain().empty()) << "no take requested: nothing copied";
    EXPECT_EQ(rig.tap->active.load(), 0u);

    rig.tap->request.store(7);
    const std::vector<float> heard = rig.render(1024);
    const std::vector<RecordFrame> copied = rig.drain();
    EXPECT_EQ(rig.tap->active.load(), 7u);
    ASSERT_EQ(copied.size(), 1024u);
    for (std::size_t f = 0; f < copied.size(); ++f) {
        SCOPED_TRACE(f);
        // The recording mixes and limits the same parts as the output does.
        ASSERT_FLOAT_EQ(soft_clip(copied[f].music_left + copied[f].voice), heard[2 * f]);
        ASSERT_FLOAT_EQ(soft_clip(copied[f].music_right + copied[f].voice), heard[2 * f + 1]);
    }
    // The music part carries the smoothed volume, and so does the voice (the echo is off).
    EXPECT_NE(copied.back().music_left, 0.25f);
    EXPECT_NEAR(copied.back().music_left / copied.back().music_right, -0.5, 1e-5);

    const std::uint64_t callbacks = rig.tap->callbacks.load();
    rig.tap->request.store(0);
    rig.render(512);
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(rig.tap->active.load(), 0u);
    EXPECT_EQ(rig.tap->callbacks.load(), callbacks + 1);
    EXPECT_EQ(rig.tap->refused.load(), 0u);
}

TEST(RecordTap, the_voice_delay_counts_the_input_blocks_age_and_the_queued_voice) {
    TapRig rig;
    rig.tap->request.store(1);
    rig.render(512);  // nothing published yet
    EXPECT_LT(rig.drain().front().voice_delay_s, 0.0f);

    // The input callback pushed 1000 samples, the newest one 4 ms ago, with one sample still
    // inside the chain.
    for (int i = 0; i < 1000; ++i) rig.voice.push(0.0f);
    rig.shared->voice_clock.store(voice_timing::pack(voice_timing::now_us() - 4000, 1000 + 1));
    rig.render(512);  // takes voice (prefill reached) after measuring
    // 4 ms + 1001 samples (20.85 ms) at the start of the buffer; 1 ms for the time this takes.
    EXPECT_NEAR(rig.drain().front().voice_delay_s, 0.004 + 1001.0 / 48000.0, 0.001);

    // Another 3000 samples: the mixer drops the voice it holds too long (down to 512 + 240 queued
    // after this buffer's start) and the delay follows what is left.
    for (int i = 0; i < 3000; ++i) rig.voice.push(0.0f);
    rig.shared->voice_clock.store(voice_timing::pack(voice_timing::now_us(), 4000 + 1));
    rig.render(512);
    EXPECT_NEAR(rig.drain().front().voice_delay_s, (512.0 + 240.0 + 1.0) / 48000.0, 0.001);
}

TEST(RecordTap, a_full_tap_refuses_frames_and_counts_them) {
    TapRig rig;
    rig.tap->request.store(1);
    const std::size_t cap = rig.tap->ring->cap;
    for (std::size_t done = 0; done < cap + 1000; done += 1000) rig.render(1000);
    EXPECT_EQ(rig.tap->refused.load(), (cap / 1000 + 1) * 1000 - cap);
}

TEST(PreviewSlot, plays_the_take_in_place_of_the_music_then_says_it_finished) {
    TapRig rig;
    rig.shared->voice_volume.store(0.0f);
    auto take = std::make_shared<DecodedTrack>();
    take->sample_rate = 24000;  // half the device rate: every take frame lasts two output frames
    for (int i = 0; i < 100; ++i) {
        take->left.push_back(0.001f * float(i));
        take->right.push_back(-0.001f * float(i));
    }
    rig.preview->track.store(take.get());
    rig.preview->request.fetch_add(1);
    const std::vector<float> out = rig.render(256);
    for (std::size_t f = 0; f < 190; ++f) {
        SCOPED_TRACE(f);
        ASSERT_NEAR(out[2 * f], 0.0005f * float(f), 1e-6f);  // interpolated, at unity gain
        ASSERT_NEAR(out[2 * f + 1], -0.0005f * float(f), 1e-6f);
    }
    EXPECT_EQ(out[2 * 250], 0.0f);
    EXPECT_EQ(rig.preview->finished.load(), 1u);

    // The same take again, from its start.
    rig.preview->request.fetch_add(1);
    const std::vector<float> again = rig.render(8);
    EXPECT_NEAR(again[2 * 4], 0.002f, 1e-6f);
    EXPECT_EQ(rig.preview->finished.load(), 1u);
    rig.preview->track.store(nullptr);
}

TEST(RecordTap, render_with_a_take_and_a_preview_allocates_nothing) {
    TapRig rig;
    rig.shared->playing.store(true);
    DecodedTrack take;
    take.sample_rate = 44100;
    take.left.assign(100000, 0.1f);
    take.right.assign(100000, 0.1f);
    std::vector<float> buffer(2 * 512);
    rig.tap->request.store(3);
    rig.shared->voice_clock.store(voice_timing::pack(voice_timing::now_us(), 100));
    std::size_t allocations = 0;
    for (int i = 0; i < 40; ++i) {
        for (int k = 0; k < 512; ++k) rig.music.push({0.2f, 0.1f});
        for (int k = 0; k < 700; ++k) rig.voice.push(0.3f);
        if (i == 20) {
            rig.preview->track.store(&take);
            rig.preview->request.fetch_add(1);
        }
        test_support::AllocationScope scope;
        rig.mixer->render(buffer.data(), buffer.size());
        allocations += scope.count();
        rig.drain();
    }
    EXPECT_EQ(allocations, 0u);
    rig.preview->track.store(nullptr);
}

TEST(RecordTap, a_writer_on_another_thread_sees_every_frame_of_the_take) {
    // Run under ThreadSanitizer too: the frames are published by the ring, the end of the take by
    // the release store of `active` after them.
    TapRig rig;
    rig.shared->playing.store(true);
    std::atomic<bool> stopped{false};  // the test's last render is done
    std::uint64_t seen = 0;
    std::thread writer([&] {
        for (;;) {
            const bool last = stopped.load(std::memory_order_acquire);
            const std::uint32_t active = rig.tap->active.load(std::memory_order_acquire);
            while (rig.tap->consumer.pop()) ++seen;
            if (last && active != 5) break;
            std::this_thread::yield();
        }
    });
    rig.tap->request.store(5);
    for (int i = 0; i < 200; ++i) rig.render(256);
    rig.tap->request.store(0);
    rig.render(256);
    stopped.store(true, std::memory_order_release);
    writer.join();
    EXPECT_EQ(seen, 200u * 256u);
}

// During a take the voice fill is not trimmed (the recorder would line the voice up wrongly until it
// re-reads the delay); once the take ends, it comes down.
TEST(RecordTap, the_voice_fill_stays_as_it_is_during_a_take) {
    TapRig rig;
    rig.shared->echo_level.store(0.0f);
    for (int i = 0; i < 1800; ++i) rig.voice.push(0.1f);
    auto fill = [&] { return VOICE_RING_SAMPLES - rig.voice.free_slots(); };
    auto run = [&](double seconds) {
        for (int b = 0; b < int(seconds * RATE / 256); ++b) {
            rig.render(256);
            for (int i = 0; i < 256; ++i) rig.voice.push(0.1f);
            rig.drain();
        }
    };
    rig.tap->request.store(1);
    run(2.5);
    EXPECT_EQ(fill(), 1800u);
    rig.tap->request.store(0);
    run(2.5);
    EXPECT_LT(fill(), 600u);
}
