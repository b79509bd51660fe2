#include "rt/echo_reference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"

namespace {

// Two simulated streams at 48 kHz, 480 frames per callback: the output renders a ramp whose value
// is the reference index, the microphone asks for the frame matching its own blocks. Times in µs.
struct Streams {
    std::shared_ptr<EchoReference> shared = make_echo_reference();
    EchoReferenceWriter writer{shared, 48000};
    EchoReferenceReader reader{shared};
    // The writer's interpolation hands out each sample one sample late, after a leading 0.0; a ramp
    // starting at 1 makes reference sample n carry the value n.
    float next = 1.0f;

    void render(std::uint64_t at_us) {
        writer.begin_buffer(at_us);
        for (int i = 0; i < 480; ++i) writer.push(next++);
        writer.end_buffer();
    }
    // The reference index the reader hands out as the last sample of the frame.
    float lookup(std::uint64_t mic_index, std::uint64_t at_us) {
        std::vector<float> frame(480);
        EXPECT_TRUE(reader.frame(mic_index, at_us, frame.data(), frame.size()));
        for (std::size_t i = 1; i < frame.size(); ++i) EXPECT_EQ(frame[i], frame[i - 1] + 1.0f);
        return frame.back();
    }
};

}  // namespace

TEST(EchoReference, hands_out_the_reference_rendered_when_the_microphone_frame_arrived) {
    // Output buffers at k × 10 ms; microphone blocks arriving `mic_after_us` after the output's.
    // The reference index 480 × k + (elapsed since the last output buffer) is the one rendered then.
    struct Case {
        const char* name;
        std::uint64_t mic_after_us;
        bool mic_first;  // one duplex callback: microphone before the mixer, at the same instant
    } cases[] = {
        {"two callbacks, microphone 3 ms after", 3000, false},
        {"two callbacks, microphone 7.5 ms after", 7500, false},
        {"one duplex callback", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Streams s;
        const std::uint64_t t0 = 5'000'000;
        std::uint64_t mic_index = 479;
        for (int k = 0; k < 20; ++k) {
            const std::uint64_t t = t0 + std::uint64_t(k) * 10'000;
            if (!c.mic_first) s.render(t);
            if (k >= 1) {
                const float got = s.lookup(mic_index, t + c.mic_after_us);
                // Duplex: the buffer of this instant is not rendered yet; the newest one is the
                // previous buffer's last sample.
                const float expected =
                    c.mic_first ? float(480 * k - 1) : float(480 * k + c.mic_after_us * 48 / 1000);
                EXPECT_NEAR(got, expected, 1.0f) << "callback " << k;
                mic_index += 480;
            }
            if (c.mic_first) s.render(t);
        }
        EXPECT_EQ(s.reader.relock_count(), 1u);
    }
}

TEST(EchoReference, jitter_keeps_the_offset_and_a_lasting_move_relocks_it) {
    Streams s;
    const std::uint64_t t0 = 5'000'000;
    std::uint64_t mic_index = 479;
    // Microphone 4 ms after the output, its arrival jittering by ±2 ms; after 1 s the output side
    // moves 30 ms later (a new server buffer size) and stays there.
    const int jitter_us[] = {0, 1800, -1500, 700, -2000, 1200, 300, -900};
    std::int64_t before = 0;
    for (int k = 0; k < 200; ++k) {
        const bool moved = k >= 100;
        const std::uint64_t t = t0 + std::uint64_t(k) * 10'000 + (moved ? 30'000 : 0);
        s.render(t);
        const std::uint64_t arrival = t0 + std::uint64_t(k) * 10'000 + 4000 + std::int64_t(jitter_us[k % 8]);
        std::vector<float> frame(480);
        s.reader.frame(mic_index, arrival, frame.data(), frame.size());
        mic_index += 480;
        if (k == 99) {
            before = s.reader.current_offset();
            EXPECT_EQ(s.reader.relock_count(), 1u) << "jitter alone relocked";
        }
    }
    EXPECT_EQ(s.reader.relock_count(), 2u);
    // The output clock now reads 30 ms later for the same sample: the reference of the same instant
    // sits 1440 samples earlier.
    EXPECT_NEAR(double(s.reader.current_offset() - before), -1440.0, 150.0);
}

TEST(EchoReference, gives_silence_until_the_output_has_rendered_and_a_frame_exists) {
    auto shared = make_echo_reference();
    EchoReferenceReader reader(shared);
    std::vector<float> frame(480, 7.0f);
    EXPECT_FALSE(reader.frame(479, 1'000'000, frame.data(), frame.size()));
    for (float v : frame) EXPECT_EQ(v, 0.0f);
}

TEST(EchoReference, writer_resamples_a_44100_hz_output_to_48_khz) {
    auto shared = make_echo_reference();
    EchoReferenceWriter writer(shared, 44100);
    RingConsumer<float> consumer(shared->ring);
    writer.begin_buffer(1);
    for (int i = 0; i < 44100; ++i)
        writer.push(float(std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 44100.0)));
    writer.end_buffer();
    std::vector<float> out;
    while (std::optional<float> v = consumer.pop()) out.push_back(*v);
    EXPECT_NEAR(double(out.size()), 48000.0, 2.0);
    // 1 kHz stays 1 kHz: 2000 sign changes a second.
    int crossings = 0;
    for (std::size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
    EXPECT_NEAR(crossings, 2000, 4);
}

TEST(EchoReference, writer_and_reader_allocate_nothing) {
    Streams s;
    std::vector<float> frame(480);
    std::size_t allocations = 0;
    for (int k = 0; k < 50; ++k) {
        test_support::AllocationScope scope;
        s.render(std::uint64_t(k) * 10'000 + 1);
        s.reader.frame(std::uint64_t(k) * 480 + 479, std::uint64_t(k) * 10'000 + 5000, frame.data(),
                       frame.size());
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(EchoReference, writer_and_reader_on_two_threads_hand_over_every_sample_in_order) {
    // The output and the microphone callbacks on their own threads, as with two devices: every frame
    // the reader gets is a run of consecutive reference samples (the ramp), never a torn mixture.
    auto shared = make_echo_reference();
    std::atomic<bool> done{false};
    std::thread output([&] {
        EchoReferenceWriter writer(shared, 48000);
        float next = 1.0f;
        for (int k = 0; k < 400; ++k) {
            writer.begin_buffer(voice_timing::now_us());
            for (int i = 0; i < 480; ++i) writer.push(next++);
            writer.end_buffer();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        done = true;
    });
    EchoReferenceReader reader(shared);
    std::vector<float> frame(480);
    std::uint64_t mic_index = 479;
    int checked = 0;
    while (!done) {
        if (reader.frame(mic_index, voice_timing::now_us(), frame.data(), frame.size()) && frame[0] > 0.0f) {
            for (std::size_t i = 1; i < frame.size(); ++i) ASSERT_EQ(frame[i], frame[i - 1] + 1.0f);
            ++checked;
        }
        mic_index += 480;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    output.join();
    EXPECT_GT(checked, 10);
}
