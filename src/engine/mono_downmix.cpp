#include "engine/mono_downmix.h"

#include <algorithm>
#include <utility>

MonoDownmix::MonoDownmix(unsigned channels, std::unique_ptr<MicProcessor> processor)
    : channels_(std::max(channels, 1u)), processor_(std::move(processor)) {
    mono_.reserve(RESERVED_SAMPLES);
}

void MonoDownmix::process(const float* interleaved, std::size_t samples) {
    // Real-time: no allocation (beyond growing for an unusually large block), no locks.
    // The block arrived now; its newest sample was captured just before (the device's own delay is
    // the recorder's to add).
    const std::uint64_t arrived_us = voice_timing::now_us();
    const std::size_t c = channels_;
    mono_.clear();
    mono_.reserve((samples + c - 1) / c);
    for (std::size_t i = 0; i < samples; i += c) {
        const std::size_t end = std::min(i + c, samples);
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
        mono_.push_back(sum / float(c));
    }
    if (processor_) {
        processor_->process(mono_.data(), mono_.size());
        processor_->publish_clock(arrived_us);
    }
}
