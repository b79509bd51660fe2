#pragma once
// Stretcher: renders a DecodedTrack at any speed, tempo and key, converted to the output rate
// (phase vocoder with peak-locked phases, then a windowed-sinc resampler). Owned and used by the
// engine worker thread only. Everything is allocated in the constructor; process() allocates
// nothing and takes no lock, whatever rates and controls it is given.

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

    // Real-time: how much of the centre-panned voice to take out, 0..1 (see CentreMask), from the
    // next analysis frame on. 0 (the default) renders exactly what the stretcher renders without it.
    void set_vocal_reduction(float amount);

    // Source frame that corresponds to the end of the stretched buffer.
    double anchor() const;
    // Time-stretch factor of the latest analysis frame.
    double stretch() const;
    // Stretched frames produced but not yet consumed by the resampler.
    double buffered_frames() const;

    // How the latest analysis frame chose its phase rotation.
    enum class Rotation {
        none_yet,       // no analysis frame since construction
        zero_reset,     // first frame after construction or seek: analysis phases unchanged
        zero_onset,     // a detected onset: analysis phases unchanged
        onset_aligned,  // a grain holding an onset, analysed around it: analysis phases unchanged
        peak_locked,    // rotations carried from the spectral peaks
        kept,           // no peak found: the previous frame's rotations reused
    };

    // Introspection for tests and diagnostics; same thread as process().
    double read_pos() const;                // resampler position in the stretched buffer, frames
    std::size_t fifo_size() const;          // stretched frames held, consumed or not
    std::size_t fifo_capacity() const;      // frames the stretched buffer holds without allocating
    std::uint64_t kernel_builds() const;    // resampler kernels built so far
    std::uint64_t analysis_frames() const;  // phase-vocoder frames run so far
    Rotation last_rotation() const;         // choice made by the latest analysis frame
    std::uint32_t transient_hold() const;   // analysis frames left before another onset is taken

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
