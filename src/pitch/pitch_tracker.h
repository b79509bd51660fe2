#pragma once
// PitchTracker: a thread of its own that drains the microphone chain's pitch tap, runs the
// PitchDetector over it and hands each estimate to the UI thread through a lock-free ring, stamped
// with the steady-clock time at which the sound at its window's centre reached the microphone. The
// audio callbacks only push samples; all the analysis runs here. Built and dropped on the UI thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "rt/pitch_tap.h"
#include "rt/sample_ring.h"

struct PitchReading {
    std::uint64_t time_us = 0;  // steady clock, microseconds: when this sound was captured
    float hz = 0.0f;            // 0 when unvoiced
    float confidence = 0.0f;
};

class PitchTracker {
  public:
    explicit PitchTracker(std::shared_ptr<PitchTap> tap);
    ~PitchTracker();
    PitchTracker(const PitchTracker&) = delete;
    PitchTracker& operator=(const PitchTracker&) = delete;

    // UI thread: the next reading, oldest first.
    std::optional<PitchReading> next() { return readings_.pop(); }

  private:
    void run();

    std::shared_ptr<PitchTap> tap_;
    RingConsumer<float> samples_;
    RingProducer<PitchReading> readings_out_;
    RingConsumer<PitchReading> readings_;
    std::uint64_t consumed_start_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
