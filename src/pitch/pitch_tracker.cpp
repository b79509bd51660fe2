#include "pitch/pitch_tracker.h"

#include <chrono>
#include <utility>

#include "pitch/pitch_detector.h"

namespace {
constexpr std::size_t READING_RING = 2048;  // ten seconds of estimates
constexpr auto POLL = std::chrono::milliseconds(5);
}  // namespace

PitchTracker::PitchTracker(std::shared_ptr<PitchTap> tap) : tap_(std::move(tap)), samples_(tap_->reader()) {
    auto [producer, consumer] = make_sample_ring<PitchReading>(READING_RING);
    readings_out_ = std::move(producer);
    readings_ = std::move(consumer);
    // What a chain pushed before is stale. Nothing is pushed while no one listens, so the count read
    // now is the count of the first sample heard.
    samples_.discard_all();
    consumed_start_ = tap_->pushed_count();
    tap_->listening.store(true, std::memory_order_relaxed);
    thread_ = std::thread([this] { run(); });
}

PitchTracker::~PitchTracker() {
    tap_->listening.store(false, std::memory_order_relaxed);
    stop_.store(true);
    thread_.join();  // it sleeps at most POLL between rounds
}

void PitchTracker::run() {
    PitchDetector detector;
    std::uint64_t consumed = consumed_start_;  // samples taken from the tap so far, in its own count
    while (!stop_.load()) {
        // The clock is read after the count of queued samples, so it is at least as new as each of
        // them (the chain publishes it after pushing a block).
        const std::size_t queued = samples_.queued();
        const std::uint64_t clock = tap_->clock.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < queued; ++i) {
            std::optional<float> sample = samples_.pop();
            if (!sample) break;
            ++consumed;
            if (!detector.push(*sample)) continue;
            const PitchEstimate& estimate = detector.last();
            // The tap's clock names the newest input sample's capture time and index; the
            // estimate's centre lies centre_lag_samples before the sample just fed.
            const std::int64_t behind = voice_timing::wrapped_difference(voice_timing::index_of(clock),
                                                                         consumed, voice_timing::INDEX_BITS) +
                                        std::int64_t(estimate.centre_lag_samples);
            const std::uint64_t captured_us =
                voice_timing::time_of(clock) - std::uint64_t(std::max<std::int64_t>(behind, 0) * 1000000 /
                                                             std::int64_t(PitchDetector::RATE_HZ));
            readings_out_.push(PitchReading{captured_us, estimate.hz, estimate.confidence});
        }
        std::this_thread::sleep_for(POLL);
    }
}
