#include "stretch/stretcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "stretch/centre_mask.h"
#include "stretch/fft4096.h"

namespace {

using fft4096::AlignedArray;
using fft4096::BINS;
using fft4096::FFT_SIZE;
using Complex = std::complex<float>;

constexpr std::size_t HOP_FRAMES = 1024;         // synthesis hop, stretched frames
constexpr std::int64_t LOOK_BACK_FRAMES = 1024;  // reference frame lies this far behind, source frames
constexpr float OLA_SCALE = 1.0f / 6144.0f;      // 1 / (4096 × 1.5): FFT gain and the summed squared windows
constexpr float TRANSIENT_FLUX_RATIO = 0.45f;
constexpr std::uint32_t TRANSIENT_HOLD_FRAMES = 4;
constexpr std::size_t KERNEL_TAPS = 32;
constexpr std::size_t KERNEL_PHASES = 256;
constexpr std::size_t KERNEL_ROWS = KERNEL_PHASES + 1;
constexpr std::size_t LEAD_IN_FRAMES = 16;
constexpr std::size_t COMPACT_ABOVE_FRAMES = 65536;
constexpr std::size_t FIFO_INITIAL_FRAMES = 131072;
// A read position this far past the end of the stretched buffer skips the analysis frames it
// would never read (see skip_ahead).
constexpr std::size_t SKIP_AHEAD_FRAMES = 15 + 4 * 1024;
constexpr std::size_t PEAKS_INITIAL = 1024;
constexpr double KERNEL_REBUILD_EPSILON = 1e-9;
constexpr float MIN_CUTOFF = 1e-6f;

// Onsets are found ahead of the analysis in the source itself, on the energy of the first difference
// of the mid signal (which stresses the highs that make an attack) in blocks of 128 frames: a block
// ten times above the mean of the eight before it, and above a floor of -70 dB, holds an onset.
constexpr std::int64_t ONSET_BLOCK = 128;
constexpr std::size_t ONSET_HISTORY = 8;
constexpr float ONSET_RISE = 10.0f;
constexpr float ONSET_FLOOR = float(ONSET_BLOCK) * 1e-7f;
// Within the block, the onset is the first frame whose difference reaches a twentieth of the
// block's peak (and stands out from what came before).
constexpr float ONSET_REFINE = 0.05f;
// Bound on the source frames scanned for onsets per analysis frame (the scan is amortised: each
// frame is scanned once; the bound matters only for absurd hops).
constexpr std::int64_t ONSET_SCAN_LIMIT = 65536;
// Away from onsets the analysis returns to its nominal position by at most this share of a hop
// per frame, so the local time-stretch stays within ±25 % of the asked one.
constexpr double OFFSET_STEP = 0.25;
constexpr std::int64_t NO_ONSET = std::numeric_limits<std::int64_t>::min();

constexpr float PI_F = 3.14159265358979f;
constexpr float TWO_PI_F = 6.2831855f;

struct StereoFrame {
    float left;
    float right;
};

// Two floats handled as one vector (GCC and Clang vector extension), laid out like a StereoFrame.
typedef float Pair __attribute__((vector_size(8)));
static_assert(sizeof(Pair) == sizeof(StereoFrame));

// Round to the nearest integer, halves away from zero: std::round without the library call, which
// took a tenth of the analysis time.
inline float round_half_away(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;  // already whole (2^23 and above), infinite or NaN
    float whole = float(std::int32_t(x));        // towards zero
    const float rest = x - whole;                // exact
    if (rest >= 0.5f) whole += 1.0f;
    if (rest <= -0.5f) whole -= 1.0f;
    return std::copysign(whole, x);
}

// x − 2π·round(x / 2π): the principal value of a phase.
float wrap_phase(float x) {
    return x - TWO_PI_F * round_half_away(x / TWO_PI_F);
}

// Float to integer conversions that saturate instead of overflowing; not-a-number gives 0.
std::uint64_t floor_to_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(x);
}

std::int64_t round_to_i64(double x) {
    if (std::isnan(x)) return 0;
    double r = std::round(x);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(r);
}

}  // namespace

struct Stretcher::Impl {
    std::shared_ptr<const DecodedTrack> track;
    CentreMask centre;             // takes the centre out of spec_left and spec_right when asked
    float vocal_reduction = 0.0f;  // 0..1; 0 leaves the analysis exactly as without the mask
    bool centre_running = false;   // the mask ran on the previous analysis frame

    AlignedArray<float> window;           // FFT_SIZE: periodic Hann window
    AlignedArray<float> frame;            // FFT_SIZE: windowed input of a forward, output of an inverse
    AlignedArray<Complex> spec_left;      // BINS: left channel at the analysis position
    AlignedArray<Complex> spec_right;     // BINS: right channel at the analysis position
    AlignedArray<Complex> spec_mid;       // BINS: (L+R)/2 at the analysis position
    AlignedArray<Complex> spec_mid_prev;  // BINS: (L+R)/2 one look-back earlier
    AlignedArray<Complex> spec_mid_last;  // BINS: spec_mid of the previous analysis frame
    AlignedArray<Complex> spec_scratch;   // BINS: rotated spectrum handed to (and destroyed by) the inverse
    std::vector<float> acc_left;          // FFT_SIZE: overlap-add accumulator, left
    std::vector<float> acc_right;         // FFT_SIZE: overlap-add accumulator, right
    std::vector<float> rotation;          // BINS: phase rotation of each bin of the latest frame
    std::vector<float> mag;               // BINS: magnitudes of spec_mid
    std::vector<float> mag_prev;          // BINS: magnitudes of spec_mid_prev
    std::vector<std::uint32_t> peaks;     // bin indices of the spectral peaks of the latest frame
    std::vector<float> peak_rotation;     // one per entry of peaks: the rotation of its region
    std::vector<StereoFrame> fifo;        // stretched signal waiting for the resampler
    std::vector<float> kernel;            // KERNEL_ROWS × KERNEL_TAPS, row after row; built by process()

    double analysis_pos = 0.0;  // nominal source frame (fractional) of the next analysis frame
    double offset = 0.0;        // where the latest frame was analysed, less its nominal position
    bool start_pending = true;  // the next analysis frame is the first after construction or seek
    // Onset scan: the next block to scan, the energies of the blocks before it, and the onset the
    // analysis is placing its frames around (NO_ONSET: none ahead).
    std::int64_t scan_pos = 0;
    std::array<float, ONSET_HISTORY> scan_history{};
    std::size_t scan_history_count = 0;
    std::int64_t onset = NO_ONSET;
    double anchor = 0.0;      // source frame that corresponds to the end of fifo
    double stretch = 1.0;     // time-stretch factor of the latest analysis frame
    double read_pos = 0.0;    // resampler position in fifo, frames; never below LEAD_IN_FRAMES
    double last_ratio = 0.0;  // resampling ratio the kernel was built for
    std::uint32_t transient_hold = 0;
    bool reset_phase = true;

    std::uint64_t kernel_builds = 0;
    std::uint64_t analysis_frames = 0;
    Rotation last_rotation = Rotation::none_yet;

    explicit Impl(std::shared_ptr<const DecodedTrack> t) : track(std::move(t)), centre(track->sample_rate) {
        fft4096::prepare();
        window = fft4096::make_aligned<float>(FFT_SIZE);
        frame = fft4096::make_aligned<float>(FFT_SIZE);
        spec_left = fft4096::make_aligned<Complex>(BINS);
        spec_right = fft4096::make_aligned<Complex>(BINS);
        spec_mid = fft4096::make_aligned<Complex>(BINS);
        spec_mid_prev = fft4096::make_aligned<Complex>(BINS);
        spec_scratch = fft4096::make_aligned<Complex>(BINS);
        for (std::size_t n = 0; n < FFT_SIZE; ++n)
            window[n] = 0.5f - 0.5f * std::cos((float(n) * TWO_PI_F) * (1.0f / float(FFT_SIZE)));
        acc_left.assign(FFT_SIZE, 0.0f);
        acc_right.assign(FFT_SIZE, 0.0f);
        rotation.assign(BINS, 0.0f);
        mag.assign(BINS, 0.0f);
        mag_prev.assign(BINS, 0.0f);
        spec_mid_last = fft4096::make_aligned<Complex>(BINS);
        peaks.reserve(PEAKS_INITIAL);
        peak_rotation.reserve(PEAKS_INITIAL);
        fifo.reserve(FIFO_INITIAL_FRAMES);
        // Built by the first process(), but allocated here so that no process() call allocates.
        kernel.assign(KERNEL_ROWS * KERNEL_TAPS, 0.0f);
        restart_fifo();
    }

    void restart_fifo() {
        fifo.assign(LEAD_IN_FRAMES, StereoFrame{0.0f, 0.0f});
        read_pos = double(LEAD_IN_FRAMES);
    }

    void seek(double seconds) {
        double pos = seconds * double(track->sample_rate);
        if (!(pos > 0.0)) pos = 0.0;
        analysis_pos = pos;
        anchor = pos;
        offset = 0.0;
        start_pending = true;
        restart_onsets(pos - double(FFT_SIZE));
        reset_phase = true;
        transient_hold = 0;
        centre.reset();
        std::fill(rotation.begin(), rotation.end(), 0.0f);
        std::fill(acc_left.begin(), acc_left.end(), 0.0f);
        std::fill(acc_right.begin(), acc_right.end(), 0.0f);
        restart_fifo();
    }

    void build_kernel(double ratio) {
        // Above a ratio of a million the cutoff is held at 1e-6: in 32 bits a smaller one would
        // underflow the sinc's argument to 0 and fill the kernel with 0 ÷ 0.
        const float cutoff = std::max(float(std::min(1.0 / ratio, 1.0)), MIN_CUTOFF);
        for (std::size_t i = 0; i < KERNEL_ROWS; ++i) {
            float* row = &kernel[i * KERNEL_TAPS];
            for (std::size_t k = 0; k < KERNEL_TAPS; ++k) {
                const int j = int(k) - 15;
                const float x = float(j) - float(i) * (1.0f / float(KERNEL_PHASES));
                float sinc = 1.0f;
                if (!(std::fabs(x) < 1e-6f)) {
                    const float arg = PI_F * x * cutoff;
                    sinc = std::sin(arg) / arg;
                }
                float weight = 0.0f;
                if (std::fabs(x) < 16.0f)
                    weight =
                        0.42f + 0.5f * std::cos(PI_F * x / 16.0f) + 0.08f * std::cos(TWO_PI_F * x / 16.0f);
                row[k] = sinc * weight;
            }
            float sum = 0.0f;
            for (std::size_t k = 0; k < KERNEL_TAPS; ++k) sum += row[k];
            for (std::size_t k = 0; k < KERNEL_TAPS; ++k) row[k] /= sum;
        }
        ++kernel_builds;
    }

    // frame[n] = sample(start + n) × window[n]; samples outside the track read as 0.
    template <typename Sample>
    void load_frame(std::int64_t start, Sample sample) {
        const auto length = std::int64_t(track->frames());
        // Valid n satisfy 0 <= start + n < length; computed without overflow for any start.
        std::int64_t first = 0, last = 0;  // [first, last) within [0, FFT_SIZE)
        if (start < length && start > -std::int64_t(FFT_SIZE)) {
            first = start < 0 ? -start : 0;
            last = std::min<std::int64_t>(std::int64_t(FFT_SIZE), length - start);
        }
        float* f = frame.get();
        const float* w = window.get();
        for (std::int64_t n = 0; n < first; ++n) f[n] = 0.0f;
        for (std::int64_t n = first; n < last; ++n) f[n] = sample(std::size_t(start + n)) * w[n];
        for (std::int64_t n = std::max(first, last); n < std::int64_t(FFT_SIZE); ++n) f[n] = 0.0f;
    }

    void analyse_mid(std::int64_t start, Complex* out) {
        const float* l = track->left.data();
        const float* r = track->right.data();
        load_frame(start, [l, r](std::size_t i) { return (l[i] + r[i]) * 0.5f; });
        fft4096::forward(frame.get(), out);
    }

    void restart_onsets(double from) {
        scan_pos = std::clamp<std::int64_t>(round_to_i64(from), 0, std::int64_t(track->frames()));
        scan_history_count = 0;
        onset = NO_ONSET;
    }

    float mid_difference(std::int64_t i) const {
        const float* l = track->left.data();
        const float* r = track->right.data();
        const float now = (l[i] + r[i]) * 0.5f;
        const float before = i > 0 ? (l[i - 1] + r[i - 1]) * 0.5f : 0.0f;
        return now - before;
    }

    // Scans the source from scan_pos up to until (within the track and the per-frame bound) for the
    // next onset; sets onset and returns true when one is found.
    bool scan_onsets(double until) {
        const auto length = std::int64_t(track->frames());
        // scan_pos and end stay within [0, length], so nothing here can overflow.
        std::int64_t end = length;
        if (until < double(end)) end = std::max<std::int64_t>(round_to_i64(until), 0);
        end = std::min(end, scan_pos + ONSET_SCAN_LIMIT);
        while (scan_pos + ONSET_BLOCK <= end) {
            const std::int64_t start = scan_pos;
            float energy = 0.0f, peak = 0.0f;
            for (std::int64_t i = start; i < start + ONSET_BLOCK; ++i) {
                const float d = mid_difference(i);
                energy += d * d;
                peak = std::max(peak, std::fabs(d));
            }
            float mean = 0.0f;
            for (std::size_t k = 0; k < scan_history_count; ++k) mean += scan_history[k];
            mean /= float(ONSET_HISTORY);
            const bool found =
                scan_history_count == ONSET_HISTORY && energy > ONSET_RISE * mean && energy > ONSET_FLOOR;
            // Shift the history (newest last).
            if (scan_history_count == ONSET_HISTORY) {
                std::copy(scan_history.begin() + 1, scan_history.end(), scan_history.begin());
                scan_history.back() = energy;
            } else {
                scan_history[scan_history_count++] = energy;
            }
            scan_pos += ONSET_BLOCK;
            if (found) {
                // The first frame clearly above what came before (three times its RMS) and above
                // a twentieth of the block's peak.
                const float threshold =
                    std::max(ONSET_REFINE * peak, 3.0f * std::sqrt(mean / float(ONSET_BLOCK)));
                std::int64_t at = std::max<std::int64_t>(start - ONSET_BLOCK, 0);
                while (at < start + ONSET_BLOCK && std::fabs(mid_difference(at)) < threshold) ++at;
                onset = at;
                return true;
            }
        }
        return false;
    }

    // Where the frame whose nominal position is nominal is analysed. Frames whose grain holds the
    // output instant of an onset (on the nominal time line) are analysed so that the onset sits in
    // the grain exactly there, one hop of 1024 source frames apart: with zero rotations they add up
    // to the source itself around the onset, as sharp as it was, without echo ahead of it. The
    // frames before them end before the onset and the frames after them start after it, so no other
    // grain carries a copy of it; elsewhere the analysis drifts back to the nominal position.
    double place_frame(double nominal, double hop_source_frames, double stretch_factor, bool& aligned) {
        aligned = false;
        const double step = OFFSET_STEP * hop_source_frames;
        const double drift = offset - std::clamp(offset, -step, step);
        const double candidate = nominal + drift;
        // Output instant of the onset within this frame's grain (0 … 4096 inside it).
        auto grain_offset = [&](std::int64_t at) {
            return 2048.0 + (double(at) - nominal - 2048.0) * stretch_factor;
        };
        for (;;) {
            if (onset != NO_ONSET) {
                const double t = grain_offset(onset);
                // Keep the onset while it still bounds this frame.
                if (t >= 0.0 || candidate < double(onset)) break;
                onset = NO_ONSET;
            }
            // Far enough ahead to see an onset whose grain starts here, and one this window holds.
            const double horizon =
                nominal + std::fabs(drift) + 2.0 * double(FFT_SIZE) / stretch_factor + 2.0 * double(FFT_SIZE);
            if (!scan_onsets(horizon)) break;
        }
        if (onset == NO_ONSET) return candidate;
        const double t = grain_offset(onset);
        if (t >= 0.0 && t < double(FFT_SIZE)) {
            aligned = true;
            return double(onset) - t;
        }
        if (t >= double(FFT_SIZE))  // before: the window ends where the onset begins
            return std::min(candidate, double(onset - std::int64_t(FFT_SIZE)));
        return std::max(candidate, double(onset));  // after
    }

    // One phase-vocoder frame: 1024 more stretched frames at the end of fifo.
    void analysis_frame(double hop_source_frames, double stretch_factor) {
        if (start_pending) {
            // The first grain's centre stands for the source 2048 ÷ L frames after the start, so
            // that the start itself falls on the first output frame: the output then lasts exactly
            // 1 ÷ (speed × tempo) times the source, and the reported position starts at the seek.
            analysis_pos += 2.0 * hop_source_frames - 2048.0;
            start_pending = false;
        }
        bool aligned = false;
        const double placed = place_frame(analysis_pos, hop_source_frames, stretch_factor, aligned);
        offset = placed - analysis_pos;
        const std::int64_t u = round_to_i64(placed);
        const float* l = track->left.data();
        const float* r = track->right.data();

        load_frame(u, [l](std::size_t i) { return l[i]; });
        fft4096::forward(frame.get(), spec_left.get());
        load_frame(u, [r](std::size_t i) { return r[i]; });
        fft4096::forward(frame.get(), spec_right.get());
        // The voice leaves the channels before they are resynthesised; the phases are still taken
        // from the whole mix below, which keeps the vocoder's timing the same with or without it.
        if (vocal_reduction > 0.0f) {
            if (!centre_running) centre.reset();  // statistics from before it was off are stale
            centre.estimate(spec_left.get(), spec_right.get());
            centre.subtract(spec_left.get(), spec_right.get(), vocal_reduction);
        }
        centre_running = vocal_reduction > 0.0f;
        std::swap(spec_mid, spec_mid_last);
        analyse_mid(u, spec_mid.get());
        // Saturating subtraction: a position this close to the 64-bit limit reads silence either way.
        const std::int64_t u_prev =
            u < std::numeric_limits<std::int64_t>::min() + LOOK_BACK_FRAMES ? u : u - LOOK_BACK_FRAMES;
        analyse_mid(u_prev, spec_mid_prev.get());

        float flux = 0.0f;
        float total = 1e-9f;
        for (std::size_t k = 0; k < BINS; ++k) {
            const Complex c = spec_mid[k];
            const Complex p = spec_mid_prev[k];
            mag[k] = std::sqrt(c.real() * c.real() + c.imag() * c.imag());
            mag_prev[k] = std::sqrt(p.real() * p.real() + p.imag() * p.imag());
            flux += std::max(mag[k] - mag_prev[k], 0.0f);
            total += mag[k];
        }

        const std::uint32_t old_hold = transient_hold;
        if (transient_hold > 0) --transient_hold;

        if (flux / total > TRANSIENT_FLUX_RATIO && old_hold < 2) {
            transient_hold = TRANSIENT_HOLD_FRAMES;
            std::fill(rotation.begin(), rotation.end(), 0.0f);
            last_rotation = Rotation::zero_onset;
        } else if (reset_phase) {
            std::fill(rotation.begin(), rotation.end(), 0.0f);
            last_rotation = Rotation::zero_reset;
        } else {
            lock_to_peaks();
        }
        if (aligned && last_rotation != Rotation::zero_onset && last_rotation != Rotation::zero_reset) {
            std::fill(rotation.begin(), rotation.end(), 0.0f);
            last_rotation = Rotation::onset_aligned;
        }
        reset_phase = false;

        synthesise(spec_left.get(), acc_left.data());
        synthesise(spec_right.get(), acc_right.data());

        const std::size_t old_size = fifo.size();
        fifo.resize(old_size + HOP_FRAMES);  // within the reserved capacity in steady state
        StereoFrame* dst = fifo.data() + old_size;
        for (std::size_t n = 0; n < HOP_FRAMES; ++n) dst[n] = StereoFrame{acc_left[n], acc_right[n]};
        for (auto* acc : {&acc_left, &acc_right}) {
            std::memmove(acc->data(), acc->data() + HOP_FRAMES, (FFT_SIZE - HOP_FRAMES) * sizeof(float));
            std::fill(acc->begin() + (FFT_SIZE - HOP_FRAMES), acc->end(), 0.0f);
        }

        anchor = double(round_to_i64(analysis_pos)) + 2048.0 - hop_source_frames;
        stretch = stretch_factor;
        analysis_pos += hop_source_frames;
        ++analysis_frames;
    }

    // Output phases and reference phases are read only at the peaks, so they are computed there
    // (from the previous frame's mid spectrum and rotations, and from spec_mid_prev) rather than for
    // all 2049 bins: the same values for a fifth of the arctangents, which dominated the cost.
    void lock_to_peaks() {
        peaks.clear();
        for (std::size_t k = 2; k + 2 < BINS; ++k) {
            const float m = mag[k];
            if (m > mag[k - 1] && m > mag[k - 2] && m >= mag[k + 1] && m >= mag[k + 2])
                peaks.push_back(std::uint32_t(k));
        }
        if (peaks.empty()) {
            last_rotation = Rotation::kept;
            return;
        }
        // rotation still holds the previous frame's values here.
        peak_rotation.clear();
        for (const std::uint32_t p : peaks) {
            const Complex last = spec_mid_last[p];
            const Complex prev = spec_mid_prev[p];
            const float synth_phase = wrap_phase(std::atan2(last.imag(), last.real()) + rotation[p]);
            const float phase_prev = std::atan2(prev.imag(), prev.real());
            peak_rotation.push_back(wrap_phase(synth_phase - phase_prev));
        }
        std::size_t begin = 0;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const std::size_t end = i + 1 < peaks.size() ? (peaks[i] + peaks[i + 1] + 1) / 2 : BINS;
            std::fill(rotation.begin() + std::ptrdiff_t(begin), rotation.begin() + std::ptrdiff_t(end),
                      peak_rotation[i]);
            begin = end;
        }
        last_rotation = Rotation::peak_locked;
    }

    // Rotates spec by the current rotations, inverse-transforms it and overlap-adds it into acc.
    void synthesise(const Complex* spec, float* acc) {
        Complex* s = spec_scratch.get();
        // The rotations are constant over each peak's region, so the cosine and sine are taken once
        // per run of equal values (compared bit for bit, so -0 and +0 stay distinct).
        std::uint32_t run_bits = 0;
        float cos_r = 1.0f, sin_r = 0.0f;
        for (std::size_t k = 0; k < BINS; ++k) {
            const float rot = rotation[k];
            const auto bits = std::bit_cast<std::uint32_t>(rot);
            if (k == 0 || bits != run_bits) {
                run_bits = bits;
                cos_r = std::cos(rot);
                sin_r = std::sin(rot);
            }
            const float re = spec[k].real(), im = spec[k].imag();
            s[k] = Complex(re * cos_r - im * sin_r, re * sin_r + im * cos_r);
        }
        s[0].imag(0.0f);
        s[BINS - 1].imag(0.0f);
        fft4096::inverse(s, frame.get());
        const float* f = frame.get();
        const float* w = window.get();
        for (std::size_t n = 0; n < FFT_SIZE; ++n) acc[n] += f[n] * w[n] * OLA_SCALE;
    }

    void process(float* out, std::size_t count, float speed, float tempo, float key, std::uint32_t out_rate) {
        const double pitch = std::exp2(double(key) / 12.0);
        const double rate_factor = pitch * double(speed);
        const double ratio = rate_factor * double(track->sample_rate) / double(out_rate);
        const double stretch_factor = rate_factor / (double(speed) * double(tempo));
        const double hop_source_frames = double(HOP_FRAMES) / stretch_factor;

        // A ratio or stretch that is not a positive finite number (an output rate of 0, a negative,
        // zero or not-a-number speed or tempo) would move the read position below the lead-in or to infinity,
        // and the resampler would read outside the buffer or never stop filling it. Such calls are
        // programming errors; they get silence and leave the state alone.
        if (!(ratio > 0.0) || !std::isfinite(ratio) || !(stretch_factor > 0.0) ||
            !std::isfinite(stretch_factor)) {
            std::fill(out, out + 2 * count, 0.0f);
            return;
        }

        if (!(std::fabs(ratio - last_ratio) < KERNEL_REBUILD_EPSILON)) {
            last_ratio = ratio;
            build_kernel(ratio);
        }

        for (std::size_t i = 0; i < count; ++i) {
            if (read_pos >= double(fifo.size() + SKIP_AHEAD_FRAMES)) skip_ahead(hop_source_frames);
            std::uint64_t h = floor_to_u64(read_pos);
            while (h + 17 >= fifo.size()) {
                // A large ratio can need more than the buffer holds within one block: the frames
                // behind the read position go first, so the buffer never grows past its reserve.
                if (fifo.size() + HOP_FRAMES > fifo.capacity()) {
                    compact(h);
                    h = floor_to_u64(read_pos);
                }
                analysis_frame(hop_source_frames, stretch_factor);
            }

            const float frac = float(read_pos - double(h)) * float(KERNEL_PHASES);
            const std::size_t a = std::min<std::size_t>(std::size_t(frac), KERNEL_PHASES - 1);
            const float t = frac - float(a);
            const float* k0 = &kernel[a * KERNEL_TAPS];
            const float* k1 = k0 + KERNEL_TAPS;
            const StereoFrame* src = fifo.data() + (h - 15);
            float coeff[KERNEL_TAPS];
            for (std::size_t k = 0; k < KERNEL_TAPS; ++k) coeff[k] = k0[k] + (k1[k] - k0[k]) * t;
            // Left and right side by side in one two-lane vector: each lane still sums in tap order.
            Pair sum = {0.0f, 0.0f};
            for (std::size_t k = 0; k < KERNEL_TAPS; ++k) {
                Pair frame_lr;
                std::memcpy(&frame_lr, &src[k], sizeof frame_lr);
                sum += coeff[k] * frame_lr;
            }
            std::memcpy(out + 2 * i, &sum, sizeof sum);
            read_pos += ratio;
        }

        const std::uint64_t h = floor_to_u64(read_pos);
        if (h > COMPACT_ABOVE_FRAMES) compact(h);
    }

    // Removes the frames no longer needed by a read at h (all but 16 behind it, at most the whole
    // buffer: a large ratio can move the read position past the end) and moves read_pos with them.
    void compact(std::uint64_t h) {
        if (h <= LEAD_IN_FRAMES) return;
        const std::size_t drop = std::size_t(std::min<std::uint64_t>(h - LEAD_IN_FRAMES, fifo.size()));
        fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(drop));
        read_pos -= double(drop);
    }

    // The read position lies at least SKIP_AHEAD_FRAMES past the end of the buffer (a resampling
    // ratio in the thousands or more). Stretched frames are only read near the read position, and
    // a grain reaches four hops ahead of the point where it is appended, so the analysis frames
    // whose grains end before the read position are skipped rather than computed: the analysis
    // moves on by their hops, and the buffer restarts empty three hops (plus the fraction of a hop)
    // before the read position, from silent accumulators and fresh phases. What the resampler reads
    // is what running every frame would have given, apart from the phase history.
    void skip_ahead(double hop_source_frames) {
        // Distance from the end of the buffer to the first frame the read needs; fmod keeps the
        // position within a hop exact at any magnitude.
        const double ahead = read_pos - double(KERNEL_TAPS / 2 - 1) - double(fifo.size());
        const double within_hop = std::fmod(ahead, double(HOP_FRAMES));
        const double whole_hops = (ahead - within_hop) / double(HOP_FRAMES);  // >= 4
        const double skipped = whole_hops - 3.0;
        analysis_pos += skipped * hop_source_frames;
        anchor += skipped * hop_source_frames;
        std::fill(acc_left.begin(), acc_left.end(), 0.0f);
        std::fill(acc_right.begin(), acc_right.end(), 0.0f);
        reset_phase = true;
        centre.reset();
        offset = 0.0;
        restart_onsets(analysis_pos - double(FFT_SIZE));
        fifo.clear();
        read_pos = double(KERNEL_TAPS / 2 - 1) + 3.0 * double(HOP_FRAMES) + within_hop;
    }
};

Stretcher::Stretcher(std::shared_ptr<const DecodedTrack> track)
    : impl_(std::make_unique<Impl>(std::move(track))) {}

Stretcher::~Stretcher() = default;

void Stretcher::seek(double seconds) {
    impl_->seek(seconds);
}

// Real-time: no allocation, no locks.
void Stretcher::process(float* out, std::size_t count, float speed, float tempo, float key,
                        std::uint32_t out_rate) {
    impl_->process(out, count, speed, tempo, key, out_rate);
}

// Real-time: no allocation, no locks.
void Stretcher::set_vocal_reduction(float amount) {
    // Not a number reads as off.
    impl_->vocal_reduction = amount > 0.0f ? std::min(amount, 1.0f) : 0.0f;
}

double Stretcher::anchor() const {
    return impl_->anchor;
}
double Stretcher::stretch() const {
    return impl_->stretch;
}
double Stretcher::buffered_frames() const {
    return double(impl_->fifo.size()) - impl_->read_pos;
}

double Stretcher::read_pos() const {
    return impl_->read_pos;
}
std::size_t Stretcher::fifo_size() const {
    return impl_->fifo.size();
}
std::size_t Stretcher::fifo_capacity() const {
    return impl_->fifo.capacity();
}
std::uint64_t Stretcher::kernel_builds() const {
    return impl_->kernel_builds;
}
std::uint64_t Stretcher::analysis_frames() const {
    return impl_->analysis_frames;
}
Stretcher::Rotation Stretcher::last_rotation() const {
    return impl_->last_rotation;
}
std::uint32_t Stretcher::transient_hold() const {
    return impl_->transient_hold;
}
