#pragma once
// SampleRing: the lock-free single-producer single-consumer queue that carries audio between
// threads (worker → output callback for the music, input callback → output callback for the voice).
// One thread uses each end; neither end blocks or allocates after creation. A full ring refuses the
// item, an empty ring reports empty, and each user decides what that means.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

// The record both ends share. Positions run over [0, 2 × cap) so that a full ring (distance cap) and
// an empty one (distance 0) are told apart without wasting a slot; any positive capacity works.
template <typename T>
struct SampleRing {
    explicit SampleRing(std::size_t capacity) : storage(new T[capacity]), cap(capacity) {}

    // Consumer's read position; written only by the consumer (release), read by the producer (acquire).
    alignas(128) std::atomic<std::size_t> head{0};
    // Producer's write position; written only by the producer (release), read by the consumer (acquire).
    alignas(128) std::atomic<std::size_t> tail{0};
    // cap slots, not cleared: a slot is always written before it is read.
    alignas(128) std::unique_ptr<T[]> storage;
    std::size_t cap;

    // Distance from read position h to write position t: the number of queued items.
    std::size_t distance(std::size_t h, std::size_t t) const { return t >= h ? t - h : t + 2 * cap - h; }
    std::size_t advance(std::size_t p) const { return p + 1 < 2 * cap ? p + 1 : 0; }
    std::size_t advance(std::size_t p, std::size_t n) const {
        std::size_t q = p + n;  // n ≤ cap, so q < 3 × cap
        return q < 2 * cap ? q : q - 2 * cap;
    }
    T& slot(std::size_t p) const { return storage[p < cap ? p : p - cap]; }
};

// Producer end. Used by exactly one thread at a time; movable so it can be handed to that thread.
template <typename T>
class RingProducer {
  public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<SampleRing<T>> ring) : ring_(std::move(ring)) {}
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    std::size_t capacity() const { return ring_->cap; }

    // Real-time: no allocation, no locks. Producer thread. Returns the item back when the ring is full.
    std::optional<T> push(T item) {
        SampleRing<T>& r = *ring_;
        if (r.distance(cached_head_, tail_) == r.cap) {
            cached_head_ = r.head.load(std::memory_order_acquire);
            if (r.distance(cached_head_, tail_) == r.cap) return item;
        }
        r.slot(tail_) = std::move(item);
        tail_ = r.advance(tail_);
        r.tail.store(tail_, std::memory_order_release);
        return std::nullopt;
    }

    // Real-time: no allocation, no locks. Producer thread. Free slots at the moment of the call.
    std::size_t free_slots() {
        SampleRing<T>& r = *ring_;
        cached_head_ = r.head.load(std::memory_order_acquire);
        return r.cap - r.distance(cached_head_, tail_);
    }

  private:
    std::shared_ptr<SampleRing<T>> ring_;
    std::size_t tail_ = 0;         // private copy of the shared tail
    std::size_t cached_head_ = 0;  // last head seen; refreshed only when the ring looks full
};

// Consumer end. Used by exactly one thread at a time; movable so it can be handed to that thread.
template <typename T>
class RingConsumer {
  public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<SampleRing<T>> ring) : ring_(std::move(ring)) {}
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    std::size_t capacity() const { return ring_->cap; }

    // Real-time: no allocation, no locks. Consumer thread. Empty optional when nothing is queued.
    std::optional<T> pop() {
        SampleRing<T>& r = *ring_;
        if (head_ == cached_tail_) {
            cached_tail_ = r.tail.load(std::memory_order_acquire);
            if (head_ == cached_tail_) return std::nullopt;
        }
        std::optional<T> item(std::move(r.slot(head_)));
        head_ = r.advance(head_);
        r.head.store(head_, std::memory_order_release);
        return item;
    }

    // Real-time: no allocation, no locks. Consumer thread. Items queued at the moment of the call.
    std::size_t queued() {
        SampleRing<T>& r = *ring_;
        cached_tail_ = r.tail.load(std::memory_order_acquire);
        return r.distance(head_, cached_tail_);
    }

    // Real-time: no allocation, no locks. Consumer thread. Throws away up to n of the oldest items
    // (stopping at empty) and returns how many went.
    std::size_t discard(std::size_t n) {
        SampleRing<T>& r = *ring_;
        std::size_t queued_now = queued();
        std::size_t k = n < queued_now ? n : queued_now;
        if (k == 0) return 0;
        head_ = r.advance(head_, k);
        r.head.store(head_, std::memory_order_release);
        return k;
    }

    // Real-time: no allocation, no locks. Consumer thread. Discards until the read position equals
    // the write position after a fresh read of it, so nothing the producer published before the
    // call survives.
    void discard_all() {
        while (discard(ring_->cap) != 0) {
        }
    }

  private:
    std::shared_ptr<SampleRing<T>> ring_;
    std::size_t head_ = 0;         // private copy of the shared head
    std::size_t cached_tail_ = 0;  // last tail seen; refreshed only when the ring looks empty
};

// Creates a ring of capacity slots (any positive number) and returns its two ends.
template <typename T>
std::pair<RingProducer<T>, RingConsumer<T>> make_sample_ring(std::size_t capacity) {
    assert(capacity > 0);
    if (capacity == 0) capacity = 1;
    auto ring = std::make_shared<SampleRing<T>>(capacity);
    return {RingProducer<T>(ring), RingConsumer<T>(std::move(ring))};
}
