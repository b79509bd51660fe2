#pragma once
// The processed voice on its way to the pitch detector: the microphone chain pushes every finished
// 48 kHz sample (after the gate and the suppressor) into a ring that the detector's own thread
// drains, with the steady-clock time of the newest sample. It lives in EngineShared, so it survives
// engine restarts; while an old chain is still closing, the new one waits for the writing end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/engine_shared.h"
#include "rt/sample_ring.h"

class PitchTap {
  public:
    static constexpr std::size_t CAPACITY_SAMPLES = 24000;  // half a second at 48 kHz

    PitchTap() : ring_(std::make_shared<SampleRing<float>>(CAPACITY_SAMPLES)), producer_(ring_) {}
    PitchTap(const PitchTap&) = delete;
    PitchTap& operator=(const PitchTap&) = delete;

    // Real-time: no allocation, no locks. A microphone chain's thread: takes the writing end when
    // no other chain holds it; true when the caller holds it now.
    bool try_claim() {
        bool expected = false;
        return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
    // The holder gives the writing end back (its chain is going away). Any thread.
    void release() { claimed_.store(false, std::memory_order_release); }

    // Real-time: no allocation, no locks. The holder only. Nothing is queued while no detector
    // listens; a full ring drops the sample (the detector has stalled).
    void push(float sample) {
        if (!listening.load(std::memory_order_relaxed)) return;
        if (!producer_.push(sample))
            pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Real-time: no allocation, no locks. The holder only, after a block: the newest queued sample
    // stands `inside` samples behind the newest input sample, captured at now_us.
    void publish(std::uint64_t now_us, std::uint64_t inside) {
        clock.store(voice_timing::pack(now_us, pushed_.load(std::memory_order_relaxed) + inside),
                    std::memory_order_release);
    }

    // Samples queued so far (the holder's count). The detector reads it once, while nothing is
    // pushed (before it starts listening), to line its own count up with the clock's.
    std::uint64_t pushed_count() const { return pushed_.load(std::memory_order_relaxed); }

    // The detector's reading end (one reader at a time).
    RingConsumer<float> reader() const { return RingConsumer<float>(ring_); }

    // Set by the detector while it runs.
    std::atomic<bool> listening{false};
    // voice_timing::pack of (time of the newest input sample, samples pushed so far + inside).
    std::atomic<std::uint64_t> clock{0};

  private:
    std::shared_ptr<SampleRing<float>> ring_;
    RingProducer<float> producer_;          // used only by the holder of claimed_
    std::atomic<std::uint64_t> pushed_{0};  // written only by the holder
    std::atomic<bool> claimed_{false};
};
