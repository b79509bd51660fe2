#include "stretch/centre_mask.h"

#include <algorithm>
#include <cmath>

namespace {

using Complex = std::complex<float>;

constexpr std::size_t FFT_SIZE = 4096;
constexpr std::size_t BINS = FFT_SIZE / 2 + 1;

// Band edges in Hz: nothing is taken below LOW_ZERO or above HIGH_ZERO, the full share between
// LOW_FULL and HIGH_FULL, raised-cosine slopes between (so the weight is ½ near 120 Hz and 9 kHz).
constexpr double LOW_ZERO = 90.0, LOW_FULL = 150.0;
constexpr double HIGH_FULL = 8000.0, HIGH_ZERO = 10000.0;

// Share of the old average kept per analysis frame (a frame is 1024 source frames at normal tempo,
// about 23 ms at 44.1 kHz): with the three bins the statistics average enough for the
// cross-spectrum to tell a shared source from two unrelated ones, and follow a sung syllable.
constexpr float STAT_KEEP = 0.4f;
// The share itself rises at once (a voice's onset goes out with it) and falls over a few frames, so
// the mask does not flutter on the decays between notes.
constexpr float SHARE_RELEASE = 0.5f;
// Level balance |PL − PR| ÷ (PL + PR) of a centred source is 0; a voice panned a little off the
// centre (to 60/40) reaches about 0.4. Full share up to PAN_FULL, none from PAN_ZERO on.
constexpr float PAN_FULL = 0.35f, PAN_ZERO = 0.7f;
// The in-phase coherence Re(L·R*) ÷ √(PL·PR) of a centred voice is 1. Averaged over a few frames,
// two unrelated channels still show some by chance, and a stereo mix has instruments that are
// partly shared between the sides all the time: only coherence above the bin's usual level
// counts. The usual level is a lower envelope of the bin's coherence, which falls to a drop within
// about ten frames (a pause in the singing shows the music's own) and rises over about a thousand
// (half a minute: a sustained voice barely lifts it); it never counts below COHERENCE_FLOOR nor
// above COHERENCE_CEILING. What lies above it is stretched back to 0..1.
constexpr float COHERENCE_FLOOR = 0.25f, COHERENCE_CEILING = 0.95f;
constexpr float USUAL_RISE = 0.001f, USUAL_FALL = 0.1f;
constexpr float TINY = 1e-20f;

float raised_cosine(double x) {  // 0 at x <= 0, 1 at x >= 1
    if (x <= 0.0) return 0.0f;
    if (x >= 1.0) return 1.0f;
    return float(0.5 - 0.5 * std::cos(3.14159265358979 * x));
}

}  // namespace

CentreMask::CentreMask(std::uint32_t sample_rate) {
    band_.assign(BINS, 0.0f);
    const double hz_per_bin = double(sample_rate) / double(FFT_SIZE);
    for (std::size_t k = 0; k < BINS; ++k) {
        const double f = double(k) * hz_per_bin;
        band_[k] = raised_cosine((f - LOW_ZERO) / (LOW_FULL - LOW_ZERO)) *
                   raised_cosine((HIGH_ZERO - f) / (HIGH_ZERO - HIGH_FULL));
    }
    first_ = BINS;
    end_ = 0;
    for (std::size_t k = 0; k < BINS; ++k)
        if (band_[k] > 0.0f) {
            first_ = std::min(first_, k);
            end_ = k + 1;
        }
    // Bin 0 has no band weight (0 Hz); the last bin (the Nyquist frequency, inside the band only
    // for sources below 20 kHz) is left out, so that every band bin has a neighbour on each side.
    end_ = std::min(end_, BINS - 1);
    if (first_ >= end_) first_ = end_ = 0;  // a rate so low that the band holds no bin
    for (auto* v : {&power_left_, &power_right_, &cross_re_, &usual_, &held_, &share_}) v->assign(BINS, 0.0f);
}

void CentreMask::reset() {
    fresh_ = true;
}

void CentreMask::estimate(const Complex* left, const Complex* right) {
    if (first_ == end_) return;
    // The band never holds bin 0 (0 Hz) nor the last bin (see the constructor), so the averages
    // reach one bin past each end of the band, for the smoothing across bins, without a test.
    const std::size_t lo = first_ - 1, hi = end_ + 1;
    const float keep = fresh_ ? 0.0f : STAT_KEEP;
    for (std::size_t k = lo; k < hi; ++k) {
        const Complex l = left[k], r = right[k];
        const float pl = l.real() * l.real() + l.imag() * l.imag();
        const float pr = r.real() * r.real() + r.imag() * r.imag();
        // The real part of l × conj(r): the in-phase cross power.
        const float xr = l.real() * r.real() + l.imag() * r.imag();
        power_left_[k] = keep * power_left_[k] + (1.0f - keep) * pl;
        power_right_[k] = keep * power_right_[k] + (1.0f - keep) * pr;
        cross_re_[k] = keep * cross_re_[k] + (1.0f - keep) * xr;
    }
    // The first frame after a reset takes its own values as the usual level and the held share.
    const float rise = fresh_ ? 1.0f : USUAL_RISE, fall = fresh_ ? 1.0f : USUAL_FALL;
    const float release = fresh_ ? 0.0f : SHARE_RELEASE;
    constexpr float PAN_SLOPE = 1.0f / (PAN_ZERO - PAN_FULL);
    // Written without branches, so that the compiler can run it on vectors.
    for (std::size_t k = first_; k < end_; ++k) {
        // Neighbouring bins weighted ¼, ½, ¼: a partial's energy spreads over three bins of the
        // Hann window, and the average over them steadies the estimate.
        const float pl = 0.25f * (power_left_[k - 1] + power_left_[k + 1]) + 0.5f * power_left_[k];
        const float pr = 0.25f * (power_right_[k - 1] + power_right_[k + 1]) + 0.5f * power_right_[k];
        const float xr = 0.25f * (cross_re_[k - 1] + cross_re_[k + 1]) + 0.5f * cross_re_[k];
        const float coherence = xr / std::sqrt(pl * pr + TINY);  // -1..1 (0 in silence)
        float usual = usual_[k];
        usual += (coherence > usual ? rise : fall) * (coherence - usual);
        usual_[k] = usual;
        const float floor = std::clamp(usual, COHERENCE_FLOOR, COHERENCE_CEILING);
        const float balance = std::fabs(pl - pr) / (pl + pr + TINY);
        const float pan = 1.0f - std::clamp((balance - PAN_FULL) * PAN_SLOPE, 0.0f, 1.0f);
        const float share = std::clamp((coherence - floor) / (1.0f - floor), 0.0f, 1.0f) * pan;
        held_[k] = std::max(share, release * held_[k] + (1.0f - release) * share);
    }
    for (std::size_t k = first_; k < end_; ++k)
        share_[k] = (0.25f * (held_[k - 1] + held_[k + 1]) + 0.5f * held_[k]) * band_[k];
    fresh_ = false;
}

void CentreMask::subtract(Complex* left, Complex* right, float strength) const {
    for (std::size_t k = first_; k < end_; ++k) {
        const float g = 0.5f * strength * share_[k];  // × (L + R) ÷ 2
        const Complex taken = g * (left[k] + right[k]);
        left[k] -= taken;
        right[k] -= taken;
    }
}

double stereo_correlation(const DecodedTrack& track, double seconds) {
    const std::size_t n =
        std::min(track.frames(), std::size_t(std::max(seconds, 0.0) * double(track.sample_rate)));
    const float* l = track.left.data();
    const float* r = track.right.data();
    double ll = 0.0, rr = 0.0, lr = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double dl = double(l[i]) - double(l[i - 1]);
        const double dr = double(r[i]) - double(r[i - 1]);
        ll += dl * dl;
        rr += dr * dr;
        lr += dl * dr;
    }
    if (!(ll > 1e-12) || !(rr > 1e-12)) return 0.0;
    return lr / std::sqrt(ll * rr);
}
