/*
 * Tests the ring built by make_sample_ring: a producer and a consumer, where push hands the item
 * back when the ring is full and pop gives an empty optional when it is empty. Between them,
 * free_slots and queued must always add up to the capacity. The tests check the exact capacity,
 * the counts across the position wrap, discard stopping at empty, and in-order delivery between
 * two threads.
 */
#include "rt/sample_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "rt/audio_rings.h"

// An accepted push returns nullopt and a refused one returns the item itself. One pop reopens
// exactly one slot, so 3 is taken, 4 is refused, and the order stays 1, 2, 3.
TEST(SampleRing, holds_exactly_capacity_items) {
    auto [producer, consumer] = make_sample_ring<int>(3);
    EXPECT_EQ(producer.free_slots(), 3u);
    EXPECT_EQ(consumer.queued(), 0u);
    EXPECT_FALSE(consumer.pop().has_value());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(producer.push(i).has_value());
    std::optional<int> refused = producer.push(99);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, 99);
    EXPECT_EQ(producer.free_slots(), 0u);
    EXPECT_EQ(consumer.pop(), 0);
    EXPECT_FALSE(producer.push(3).has_value());
    EXPECT_TRUE(producer.push(4).has_value());
    for (int want : {1, 2, 3}) EXPECT_EQ(consumer.pop(), want);
    EXPECT_FALSE(consumer.pop().has_value());
}

// Positions wrap at 2 × cap; pushing in uneven bursts and checking both counts after every burst
// catches a distance that is wrong only across the wrap. 48000 is not a power of two.
TEST(SampleRing, counts_stay_right_across_the_wrap) {
    struct Case {
        std::size_t capacity;
        std::size_t items;
    };
    for (Case c : {Case{4096, 10000}, Case{48000, 100000}, Case{3, 50}}) {
        SCOPED_TRACE(c.capacity);
        auto [producer, consumer] = make_sample_ring<std::uint32_t>(c.capacity);
        std::uint32_t next_in = 0, next_out = 0;
        std::size_t burst = 1;
        while (next_out < c.items) {
            // next_in and next_out only grow, so their difference is the true fill level that the
            // ring's counts must match.
            std::size_t queued = next_in - next_out;
            // burst % capacity + 1 keeps each burst between 1 and the capacity, and it is also
            // capped by the free space and the items left. For capacity 3 the first burst is
            // min(2, 3, 50) = 2; the next burst value is 10, and 10 % 3 + 1 = 2.
            std::size_t want = std::min({burst % c.capacity + 1, c.capacity - queued, c.items - next_in});
            for (std::size_t i = 0; i < want; ++i) ASSERT_FALSE(producer.push(next_in++).has_value());
            queued = next_in - next_out;
            ASSERT_EQ(consumer.queued(), queued);
            ASSERT_EQ(producer.free_slots(), c.capacity - queued);
            // Popping only half (at least one) keeps items queued while the positions cross the
            // wrap. Once every item has been pushed, everything is drained so the loop ends.
            std::size_t take = next_in == c.items ? queued : std::max<std::size_t>(queued / 2, 1);
            for (std::size_t i = 0; i < take; ++i) ASSERT_EQ(consumer.pop(), next_out++);
            burst = burst * 7 + 3;
        }
        EXPECT_EQ(consumer.queued(), 0u);
    }
}

TEST(SampleRing, discard_stops_at_empty) {
    auto [producer, consumer] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    for (int i = 0; i < 10; ++i) producer.push(float(i));
    // discard returns how many it actually dropped. Of 10 items, 4 are dropped and pop takes the
    // 4, so discard(100) finds only 5.
    EXPECT_EQ(consumer.discard(4), 4u);
    EXPECT_EQ(consumer.pop(), 4.0f);
    EXPECT_EQ(consumer.discard(100), 5u);
    EXPECT_EQ(consumer.queued(), 0u);
    EXPECT_FALSE(consumer.pop().has_value());
    EXPECT_EQ(producer.free_slots(), VOICE_RING_SAMPLES);
    producer.push(1.5f);
    consumer.discard_all();
    EXPECT_EQ(consumer.queued(), 0u);
}

// Two threads through a small ring: every item arrives once and in order (also run under
// ThreadSanitizer, which checks the acquire/release publication of the slots).
TEST(SampleRing, two_threads_deliver_every_item_once_in_order) {
    constexpr std::uint64_t ITEMS = 300000;
    // A capacity of 37 is small and not a power of two, so the writer fills the ring often and
    // keeps taking the refusal path.
    auto [producer, consumer] = make_sample_ring<std::uint64_t>(37);
    std::thread writer([&producer] {
        for (std::uint64_t i = 0; i < ITEMS;) {
            // A refused push leaves i unchanged, so the same value is tried again after the yield
            // and each value is sent once.
            if (!producer.push(i).has_value())
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uint64_t expected = 0;
    bool in_order = true;
    while (expected < ITEMS) {
        if (std::optional<std::uint64_t> v = consumer.pop()) {
            // Order is kept in a flag rather than asserted here, so the loop keeps popping until
            // the writer has pushed everything and can be joined.
            in_order = in_order && *v == expected;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_FALSE(consumer.pop().has_value());
}
