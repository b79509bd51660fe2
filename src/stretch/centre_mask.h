#pragma once
// CentreMask: takes the centre-panned part (the lead voice, in most mixes) out of a stereo pair of
// spectra. Per bin it estimates how much of the mid signal is a source shared by both channels in
// phase and at about the same level, from the left/right cross-spectrum and the two powers averaged
// over a few frames and neighbouring bins (the in-phase coherence above what the bin usually shows,
// and the level balance), and subtracts that share of the mid from both channels.
// Left minus right (the side signal) is never touched, so the stereo image of everything off the
// centre stays; bins below about 120 Hz (bass, kick) and above about 9 kHz (cymbals, air) are left
// alone, with soft edges between.
//
// Used on the stretcher's analysis spectra (4096-point transforms of the source, one frame per
// hop), so the voice goes before the phase vocoder resynthesises at any speed, tempo or key.
// Everything is allocated in the constructor; estimate() and subtract() allocate nothing.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decoded_track.h"

class CentreMask {
  public:
    // sample_rate: the source's, in Hz (places the band edges on the bins).
    explicit CentreMask(std::uint32_t sample_rate);

    // Forgets the averaged statistics (after a seek, or when the reduction is turned on again).
    void reset();

    // Real-time: no allocation, no locks. Updates the statistics with one analysis frame (2049 bins
    // per channel) and computes the centre share of every bin in the band.
    void estimate(const std::complex<float>* left, const std::complex<float>* right);

    // Real-time: no allocation, no locks. Subtracts strength (0..1) × the latest centre shares ×
    // the mid of these spectra from both channels. Linear in the spectra for given shares: applied
    // to the parts of a mix one by one, the results add up to the mix's.
    void subtract(std::complex<float>* left, std::complex<float>* right, float strength) const;

    // The centre share of each bin from the latest estimate (0 outside the band), for tests and
    // measurements.
    const std::vector<float>& shares() const { return share_; }
    // How much of the share the band lets through at each bin (0..1).
    const std::vector<float>& band() const { return band_; }

  private:
    std::size_t first_ = 0, end_ = 0;  // bins [first_, end_) have a band weight above 0
    bool fresh_ = true;                // the next estimate starts the averages
    std::vector<float> band_;
    std::vector<float> power_left_, power_right_, cross_re_;  // averaged over frames
    std::vector<float> usual_;                                // lower envelope of the coherence
    std::vector<float> held_;                                 // share averaged over frames
    std::vector<float> share_;                                // held_, smoothed over bins
};

// Correlation of the two channels' first differences over the track's first seconds (up to 30 s):
// 1 for a mono track, well below for a real stereo mix. Differences keep the shared bass and kick
// from making every mix look mono. 0 for a track that is silent there. Any thread.
double stereo_correlation(const DecodedTrack& track, double seconds = 30.0);

// Above this correlation a track is taken as nearly mono: there is almost no side signal to keep,
// so taking the centre out would take nearly everything with it.
inline constexpr double NEARLY_MONO_CORRELATION = 0.97;
