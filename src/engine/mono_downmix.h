#pragma once
// MonoDownmix: the state of the input stream's data callback. It averages the interleaved channels
// of each device buffer into a mono block and hands that to the MicProcessor. Built by the engine
// start, then owned and used by the input device thread only.

#include <cstddef>
#include <vector>

#include "mic/mic_processor.h"

class MonoDownmix {
  public:
    static constexpr std::size_t RESERVED_SAMPLES = 16384;

    // channels of the input device (0 is taken as 1).
    MonoDownmix(unsigned channels, std::unique_ptr<MicProcessor> processor);
    MonoDownmix(const MonoDownmix&) = delete;
    MonoDownmix& operator=(const MonoDownmix&) = delete;

    // Real-time: no allocation, no locks, except that the mono buffer grows when a block is larger
    // than any before (never with blocks up to RESERVED_SAMPLES frames). Input device thread.
    // Takes samples interleaved floats; a trailing partial frame is averaged over the full channel
    // count like the others.
    void process(const float* interleaved, std::size_t samples);

    // Input device thread: the mono block of the latest call.
    const std::vector<float>& mono() const { return mono_; }

    // Hands the processor back (for its voice ring) once no stream calls process any more. UI thread.
    std::unique_ptr<MicProcessor> release_processor() { return std::move(processor_); }

  private:
    std::vector<float> mono_;  // one sample per input frame, reused for every call
    unsigned channels_;
    std::unique_ptr<MicProcessor> processor_;
};
