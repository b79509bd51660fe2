#pragma once
// Stretcher: renders a DecodedTrack at any speed, tempo and key, converted to the output rate
// (phase vocoder with peak-locked phases, then a windowed-sinc resampler). Owned and used by the
// engine worker thread only. Everything is allocated in the constructor, except the resampler
// kernel on the first process(); process() then allocates nothing and takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/decoded_track.h"

class Stretcher {
public:
    explicit Stretcher(std::shared_ptr<const DecodedTrack> track);
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Moves the analysis to seconds of the source (negative or NaN: the start).
    void seek(double seconds);
    // Real-time: writes count interleaved stereo frames into out (2 × count floats).
    void process(float* out, std::size_t count, float speed, float tempo, float key, std::uint32_t out_rate);

    // Source frame that corresponds to the end of the stretched buffer.
    double anchor() const;
    // Time-stretch factor of the latest analysis frame.
    double stretch() const;
    // Stretched frames produced but not yet consumed by the resampler.
    double buffered_frames() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
