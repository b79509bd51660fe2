#pragma once
// NoiseSuppressor: the voice cleaner that the microphone processor runs on whole 480-sample frames
// at 48 kHz. Created on the thread that starts the input stream, then used by the input device
// thread only. The output of a call belongs to the input of the call before, exactly one frame late,
// so the microphone processor can line the dry signal up with it.

#include <cstddef>
#include <memory>

inline constexpr std::size_t SUPPRESSOR_FRAME = 480;  // samples per call, 10 ms at 48 kHz

class NoiseSuppressor {
  public:
    virtual ~NoiseSuppressor() = default;
    // Real-time: no allocation, no locks. Reads SUPPRESSOR_FRAME samples scaled to ±32768 and writes
    // SUPPRESSOR_FRAME samples in the same scale, one frame behind the input. in and out may not
    // overlap.
    virtual void process_frame(const float* in, float* out) = 0;
};

// A fresh suppressor (all allocation happens here): our network (src/mic/neural_suppressor.h), or
// speexdsp's when the environment variable TUNEVOX_SUPPRESSOR is "speex".
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();
// A fresh speexdsp suppressor, whatever the environment says.
std::unique_ptr<NoiseSuppressor> make_speex_suppressor();
