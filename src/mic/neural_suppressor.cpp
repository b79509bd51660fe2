#include "mic/neural_suppressor.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <numbers>

#include "mic/neural_weights.h"
#include "platform/fftw_planner.h"

namespace {

// Frame analysis; tools/denoise/features.py computes the same numbers for training.
constexpr std::size_t FRAME = SUPPRESSOR_FRAME;  // hop, samples
constexpr std::size_t WINDOW = 2 * FRAME;        // analysis window, samples
constexpr std::size_t BINS = WINDOW / 2 + 1;     // 50 Hz apart at 48 kHz
constexpr std::size_t BANDS = NEURAL_BANDS;
constexpr float ENERGY_FLOOR = 1.0f;  // added before log10 (±32768 scale), so silence reads 0
constexpr float FLOOR_RISE = 0.003f;  // noise-floor tracker rise per frame, log10 units
constexpr float FLOOR_START = 20.0f;  // above any real log energy: the first frame sets the floor
constexpr float TOP_HZ = 20000.0f;    // centre of the last band
constexpr float PCM_LIMIT = 32768.0f;

// Pitch: the period is searched on the input decimated by PITCH_DECIMATION (sums of 4 samples, a
// 12 kHz signal) between PITCH_MIN_LAG and PITCH_MAX_LAG decimated samples (1 kHz … 62.5 Hz), then
// refined at the full rate. HISTORY keeps the current window and the longest period before it.
constexpr std::size_t PITCH_DECIMATION = 4;
constexpr std::size_t PITCH_MIN_LAG = 12;
constexpr std::size_t PITCH_MAX_LAG = 192;
constexpr std::size_t HISTORY = WINDOW + PITCH_DECIMATION * (PITCH_MAX_LAG + 2);
constexpr std::size_t DECIMATED = HISTORY / PITCH_DECIMATION;
constexpr std::size_t DECIMATED_WINDOW = WINDOW / PITCH_DECIMATION;

// Per-bin noise floor: power smoothed over frames, its floor rising as fast as the band floor
// (FLOOR_RISE log10 units a frame) and taken NOISE_OVERESTIMATE times.
constexpr float NOISE_SMOOTHING = 0.7f;
constexpr float NOISE_OVERESTIMATE = 3.0f;
constexpr float BIN_FLOOR_RISE = 1.0069317f;  // 10^FLOOR_RISE
constexpr float BIN_FLOOR_START = 1e30f;      // above any power: the first frame sets the floor
constexpr float BIN_FLOOR_LOW = 1.0f;         // lowest floor the tracker rises from (±32768 scale)
constexpr float EXCESS_FLOOR = 1e-3f;         // a bin at its floor keeps at least this part of its power
constexpr float TINY = 1e-9f;                 // keeps divisions by silent bands finite

// Band centres in bins, evenly spaced in mel from 0 Hz to TOP_HZ and at least one bin apart.
std::array<std::size_t, BANDS> band_centres() {
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    std::array<std::size_t, BANDS> c{};
    for (std::size_t b = 0; b < BANDS; ++b) {
        double m = mel(TOP_HZ) * double(b) / double(BANDS - 1);
        double hz = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
        auto bin = std::size_t(std::nearbyint(hz / (48000.0 / double(WINDOW))));
        c[b] = b > 0 ? std::max(bin, c[b - 1] + 1) : bin;
    }
    return c;
}

// Process-wide constants, made when the first network suppressor is: the FFT plans (made once under
// the program's FFTW planner lock, then only executed, with new-array calls on each suppressor's own
// aligned buffers), the window, the band layout and the weights.
struct Shared {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    std::array<float, WINDOW> window{};
    std::array<std::size_t, BANDS> centre{};
    std::array<float, BANDS> weight_sum{};  // sum of each triangular band's bin weights
    // Each bin lies on the falling side of band bin_band and the rising side of the next band, whose
    // weight is bin_frac; past the last centre the last band alone has it, with weight 1.
    std::array<std::size_t, BINS> bin_band{};
    std::array<float, BINS> bin_frac{};
    NeuralWeights weights;
    bool ready = false;

    Shared() {
        auto parsed = parse_neural_weights(embedded_neural_weights());
        if (!parsed) return;
        weights = std::move(*parsed);
        for (std::size_t n = 0; n < WINDOW; ++n)
            window[n] = float(std::sin(std::numbers::pi * (double(n) + 0.5) / double(WINDOW)));
        centre = band_centres();
        for (std::size_t k = 0, b = 0; k < BINS; ++k) {
            if (k >= centre[BANDS - 1]) {
                bin_band[k] = BANDS - 1;
                continue;
            }
            while (k >= centre[b + 1]) ++b;
            bin_band[k] = b;
            bin_frac[k] = float(k - centre[b]) / float(centre[b + 1] - centre[b]);
        }
        for (std::size_t k = 0; k < BINS; ++k) {
            for_each_weight(k, [&](std::size_t b, float w) { weight_sum[b] += w; });
        }
        // FFTW's planner is not thread-safe; the Stretcher may be planning on the engine worker.
        std::lock_guard lock(fftw_planner_mutex());
        float* time = fftwf_alloc_real(WINDOW);
        fftwf_complex* bins = fftwf_alloc_complex(BINS);
        forward = fftwf_plan_dft_r2c_1d(int(WINDOW), time, bins, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(int(WINDOW), bins, time, FFTW_ESTIMATE);
        fftwf_free(time);
        fftwf_free(bins);
        ready = forward && inverse;
    }

    // Calls f(band, weight) for the one or two triangular bands that bin k belongs to.
    template <class F>
    void for_each_weight(std::size_t k, F&& f) const {
        f(bin_band[k], 1.0f - bin_frac[k]);
        if (bin_frac[k] > 0.0f) f(bin_band[k] + 1, bin_frac[k]);
    }
};

const Shared& shared() {
    static const Shared instance;
    return instance;
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// y = b + W x for a row-major W of y.size() rows; four partial sums per row, always in the same
// order, so results do not depend on anything but the input.
void affine(const NeuralTensor& w, const NeuralTensor& b, const float* x, float* y) {
    const std::size_t cols = w.cols;
    for (std::size_t r = 0; r < w.rows; ++r) {
        const float* row = w.values.data() + r * cols;
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            s0 += row[c] * x[c];
            s1 += row[c + 1] * x[c + 1];
            s2 += row[c + 2] * x[c + 2];
            s3 += row[c + 3] * x[c + 3];
        }
        for (; c < cols; ++c) s0 += row[c] * x[c];
        y[r] = b.values[r] + ((s0 + s1) + (s2 + s3));
    }
}

// One GRU step in PyTorch's formulation; gi and gh are scratch of 3·hidden values each.
void gru_step(const NeuralGru& g, const float* x, float* h, float* gi, float* gh) {
    const std::size_t n = g.weight_hh.cols;
    affine(g.weight_ih, g.bias_ih, x, gi);
    affine(g.weight_hh, g.bias_hh, h, gh);
    for (std::size_t i = 0; i < n; ++i) {
        float r = sigmoid(gi[i] + gh[i]);
        float z = sigmoid(gi[n + i] + gh[n + i]);
        float c = std::tanh(gi[2 * n + i] + r * gh[2 * n + i]);
        h[i] = (1.0f - z) * c + z * h[i];
    }
}

class NeuralSuppressor final : public NoiseSuppressor {
  public:
    explicit NeuralSuppressor(const Shared& s)
        : s_(s),
          time_(fftwf_alloc_real(WINDOW)),
          bins_(fftwf_alloc_complex(BINS)),
          pitch_time_(fftwf_alloc_real(WINDOW)),
          pitch_bins_(fftwf_alloc_complex(BINS)) {
        std::fill(time_, time_ + WINDOW, 0.0f);
        std::fill(pitch_time_, pitch_time_ + WINDOW, 0.0f);
        bin_floor_.fill(BIN_FLOOR_START);
        log_floor_.fill(FLOOR_START);
    }
    ~NeuralSuppressor() override {
        fftwf_free(time_);
        fftwf_free(bins_);
        fftwf_free(pitch_time_);
        fftwf_free(pitch_bins_);
    }
    NeuralSuppressor(const NeuralSuppressor&) = delete;
    NeuralSuppressor& operator=(const NeuralSuppressor&) = delete;

    void process_frame(const float* in, float* out) override {
        // Real-time: no allocation, no locks.
        for (std::size_t i = 0; i < FRAME; ++i) {
            float v = in[i];
            // Not-a-number and infinities become silence so they cannot poison the network's state.
            current_[i] = std::isfinite(v) ? std::clamp(v, -PCM_LIMIT, PCM_LIMIT) : 0.0f;
        }
        for (std::size_t i = 0; i < FRAME; ++i) {
            time_[i] = previous_[i] * s_.window[i];
            time_[FRAME + i] = current_[i] * s_.window[FRAME + i];
        }
        previous_ = current_;
        std::copy(history_.begin() + FRAME, history_.end(), history_.begin());
        std::copy(current_.begin(), current_.end(), history_.end() - FRAME);
        fftwf_execute_dft_r2c(s_.forward, time_, bins_);

        analyse_pitch();
        compute_features();
        run_network();
        if (period_ != 0) comb_filter();
        spread_gains();

        for (std::size_t k = 0; k < BINS; ++k) {
            float g = bin_gain_[k] * (1.0f / float(WINDOW));  // the inverse FFT is unscaled
            bins_[k][0] *= g;
            bins_[k][1] *= g;
        }
        fftwf_execute_dft_c2r(s_.inverse, bins_, time_);
        for (std::size_t i = 0; i < FRAME; ++i) {
            out[i] = overlap_[i] + time_[i] * s_.window[i];
            overlap_[i] = time_[FRAME + i] * s_.window[FRAME + i];
        }
    }

  private:
    // The period of the current window, in samples; 0 when nothing repeats.
    std::size_t find_period() {
        for (std::size_t j = 0; j < DECIMATED; ++j) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < PITCH_DECIMATION; ++i) sum += history_[j * PITCH_DECIMATION + i];
            decimated_[j] = sum;
        }
        const std::size_t start = DECIMATED - DECIMATED_WINDOW;
        double e0 = 0.0, el = 0.0;
        for (std::size_t j = start; j < DECIMATED; ++j) e0 += double(decimated_[j]) * decimated_[j];
        if (e0 <= 0.0) return 0;
        for (std::size_t j = start - PITCH_MIN_LAG; j < DECIMATED - PITCH_MIN_LAG; ++j)
            el += double(decimated_[j]) * decimated_[j];
        double best = 0.0;
        std::size_t best_lag = 0;
        for (std::size_t lag = PITCH_MIN_LAG; lag <= PITCH_MAX_LAG; ++lag) {
            if (lag > PITCH_MIN_LAG) {  // slide the delayed window's energy one sample back
                double in = decimated_[start - lag], out = decimated_[DECIMATED - lag];
                el += in * in - out * out;
            }
            double num = 0.0;
            for (std::size_t j = start; j < DECIMATED; ++j)
                num += double(decimated_[j]) * decimated_[j - lag];
            if (num <= 0.0) continue;
            double score = num * num / (e0 * std::max(el, 1e-9));
            if (score > best) best = score, best_lag = lag;
        }
        if (best_lag == 0) return 0;
        const std::size_t wstart = HISTORY - WINDOW;
        double x0 = 0.0;
        for (std::size_t n = wstart; n < HISTORY; ++n) x0 += double(history_[n]) * history_[n];
        best = 0.0;
        std::size_t period = 0;
        std::size_t centre = best_lag * PITCH_DECIMATION;
        for (std::size_t lag = centre - (PITCH_DECIMATION - 1); lag <= centre + PITCH_DECIMATION - 1; ++lag) {
            double num = 0.0, xl = 0.0;
            for (std::size_t n = wstart; n < HISTORY; ++n) {
                num += double(history_[n]) * history_[n - lag];
                xl += double(history_[n - lag]) * history_[n - lag];
            }
            if (num <= 0.0) continue;
            double score = num * num / (x0 * std::max(xl, 1e-9));
            if (score > best) best = score, period = lag;
        }
        return period;
    }

    // The period of the current window and, per band, the energies of the window and of the window
    // one period earlier and their normalised correlation (all zero when nothing repeats).
    void analyse_pitch() {
        period_ = find_period();
        ex_.fill(0.0f);
        ep_.fill(0.0f);
        rho_.fill(0.0f);
        if (period_ == 0) return;
        const std::size_t from = HISTORY - WINDOW - period_;
        for (std::size_t n = 0; n < WINDOW; ++n) pitch_time_[n] = history_[from + n] * s_.window[n];
        fftwf_execute_dft_r2c(s_.forward, pitch_time_, pitch_bins_);
        std::array<float, BANDS> xp{};
        for (std::size_t k = 0; k < BINS; ++k) {
            float xr = bins_[k][0], xi = bins_[k][1], pr = pitch_bins_[k][0], pi = pitch_bins_[k][1];
            float x2 = xr * xr + xi * xi, p2 = pr * pr + pi * pi, cross = xr * pr + xi * pi;
            s_.for_each_weight(k, [&](std::size_t b, float w) {
                ex_[b] += w * x2;
                ep_[b] += w * p2;
                xp[b] += w * cross;
            });
        }
        for (std::size_t b = 0; b < BANDS; ++b) rho_[b] = xp[b] / std::sqrt(ex_[b] * ep_[b] + TINY);
    }

    // Comb filter on the fundamental: adds the window one period earlier to each band in proportion
    // to how much of the band repeats and how much noise the band's gain says it carries, then
    // restores the band's energy, so noise between the harmonics gives way to the voice.
    void comb_filter() {
        std::array<float, BANDS> r{};
        for (std::size_t b = 0; b < BANDS; ++b) {
            float rho = std::max(0.0f, rho_[b]);
            float g = gains_[b];
            // As much of the earlier period as the band repeats beyond what its gain says is voice,
            // less where the band is clean (gain near 1) and there is nothing to comb away.
            float v = rho > g ? 1.0f : rho * rho * (1.0f - g * g) / (0.001f + g * g * (1.0f - rho * rho));
            v *= 1.0f - g * g;
            r[b] = std::sqrt(std::clamp(v, 0.0f, 1.0f)) * std::sqrt(ex_[b] / (ep_[b] + TINY));
        }
        std::array<float, BANDS> filtered{};
        for (std::size_t k = 0; k < BINS; ++k) {
            float rk = 0.0f;
            s_.for_each_weight(k, [&](std::size_t b, float w) { rk += w * r[b]; });
            bins_[k][0] += rk * pitch_bins_[k][0];
            bins_[k][1] += rk * pitch_bins_[k][1];
            float x2 = bins_[k][0] * bins_[k][0] + bins_[k][1] * bins_[k][1];
            s_.for_each_weight(k, [&](std::size_t b, float w) { filtered[b] += w * x2; });
        }
        std::array<float, BANDS> norm{};
        for (std::size_t b = 0; b < BANDS; ++b) norm[b] = std::sqrt(ex_[b] / (filtered[b] + TINY));
        for (std::size_t k = 0; k < BINS; ++k) {
            float nk = 0.0f;
            s_.for_each_weight(k, [&](std::size_t b, float w) { nk += w * norm[b]; });
            bins_[k][0] *= nk;
            bins_[k][1] *= nk;
        }
    }

    // Gains per bin: each band keeps the energy its gain leaves, but shares it among its bins by how
    // far each rises above its own noise floor (smoothed power, following any drop at once and
    // rising 3 dB/s, taken NOISE_OVERESTIMATE times). A steady noise between the harmonics goes,
    // the harmonics keep more of the voice; where no floor shows (changing noise, a clean voice)
    // every bin gets its band's gain.
    void spread_gains() {
        std::array<float, BANDS> band_power{}, band_excess{};
        for (std::size_t k = 0; k < BINS; ++k) {
            float p = bins_[k][0] * bins_[k][0] + bins_[k][1] * bins_[k][1];
            float smoothed = NOISE_SMOOTHING * smoothed_[k] + (1.0f - NOISE_SMOOTHING) * p;
            smoothed_[k] = smoothed > TINY ? smoothed : 0.0f;  // no denormals through a silence
            // From digital silence the floor rises again from BIN_FLOOR_LOW.
            bin_floor_[k] = std::min(smoothed_[k], std::max(bin_floor_[k], BIN_FLOOR_LOW) * BIN_FLOOR_RISE);
            power_[k] = p;
            excess_[k] = std::max(p - NOISE_OVERESTIMATE * bin_floor_[k], EXCESS_FLOOR * p);
            s_.for_each_weight(k, [&](std::size_t b, float w) {
                band_power[b] += w * p;
                band_excess[b] += w * excess_[k];
            });
        }
        std::array<float, BANDS> ratio{};  // voice energy the band's gain leaves, over its excess
        for (std::size_t b = 0; b < BANDS; ++b)
            ratio[b] = gains_[b] * gains_[b] * (band_power[b] + TINY) / (band_excess[b] + TINY);
        for (std::size_t k = 0; k < BINS; ++k) {
            float rk = 0.0f;
            s_.for_each_weight(k, [&](std::size_t b, float w) { rk += w * ratio[b]; });
            bin_gain_[k] = std::min(1.0f, std::sqrt(rk * excess_[k] / (power_[k] + TINY)));
        }
    }

    void compute_features() {
        std::array<float, BANDS> energy{}, mean_log{};
        for (std::size_t k = 0; k < BINS; ++k) {
            float p = bins_[k][0] * bins_[k][0] + bins_[k][1] * bins_[k][1];
            float lp = std::log10(p + ENERGY_FLOOR);
            s_.for_each_weight(k, [&](std::size_t b, float w) {
                energy[b] += w * p;
                mean_log[b] += w * lp;
            });
        }
        const NeuralWeights& w = s_.weights;
        for (std::size_t b = 0; b < BANDS; ++b) {
            float loge = std::log10(energy[b] + ENERGY_FLOOR);
            log_floor_[b] = std::min(loge, log_floor_[b] + FLOOR_RISE);
            float flat =
                mean_log[b] / s_.weight_sum[b] - std::log10(energy[b] / s_.weight_sum[b] + ENERGY_FLOOR);
            const float raw[5] = {loge, loge - last_log_[b], loge - log_floor_[b], flat, rho_[b]};
            for (std::size_t j = 0; j < 5; ++j) {
                std::size_t f = j * BANDS + b;
                features_[f] = (raw[j] - w.feature_mean.values[f]) / w.feature_std.values[f];
            }
            last_log_[b] = loge;
        }
    }

    void run_network() {
        const NeuralWeights& w = s_.weights;
        // Layer inputs are laid out side by side so each layer reads one contiguous vector:
        // dense_gru1 = [dense, gru1] and dense_gru2 = [dense, gru2]; all_grus = [gru1, gru2, gru3].
        affine(w.dense_weight, w.dense_bias, features_.data(), dense_gru1_.data());
        for (std::size_t i = 0; i < NEURAL_DENSE; ++i) dense_gru1_[i] = std::tanh(dense_gru1_[i]);
        std::copy_n(dense_gru1_.begin(), NEURAL_DENSE, dense_gru2_.begin());

        float* h1 = all_grus_.data();
        float* h2 = h1 + NEURAL_GRU1;
        float* h3 = h2 + NEURAL_GRU2;
        gru_step(w.gru1, dense_gru1_.data(), h1, gi_.data(), gh_.data());
        std::copy_n(h1, NEURAL_GRU1, dense_gru1_.begin() + NEURAL_DENSE);
        gru_step(w.gru2, dense_gru1_.data(), h2, gi_.data(), gh_.data());
        std::copy_n(h2, NEURAL_GRU2, dense_gru2_.begin() + NEURAL_DENSE);
        gru_step(w.gru3, dense_gru2_.data(), h3, gi_.data(), gh_.data());
        affine(w.out_weight, w.out_bias, all_grus_.data(), gains_.data());
        for (float& g : gains_) g = sigmoid(g);
    }

    const Shared& s_;
    float* time_;                         // WINDOW samples: the windowed frame pair, then the filtered result
    fftwf_complex* bins_;                 // BINS bins of the current window
    std::array<float, FRAME> current_{};  // this call's input, cleaned of non-finite values
    std::array<float, FRAME> previous_{};   // the previous call's input: the first half of the window
    std::array<float, FRAME> overlap_{};    // second half of the last filtered window, to add next call
    std::array<float, BANDS> last_log_{};   // last frame's log band energies
    std::array<float, BANDS> log_floor_{};  // tracked noise floor per band, log10
    std::array<float, NEURAL_FEATURES> features_{};  // normalised network input
    std::array<float, NEURAL_DENSE + NEURAL_GRU1> dense_gru1_{};
    std::array<float, NEURAL_DENSE + NEURAL_GRU2> dense_gru2_{};
    std::array<float, NEURAL_GRU1 + NEURAL_GRU2 + NEURAL_GRU3> all_grus_{};  // the GRU states
    std::array<float, 3 * NEURAL_GRU3> gi_{}, gh_{};  // gate scratch, sized for the widest GRU
    std::array<float, BANDS> gains_{};
    float* pitch_time_;          // WINDOW samples one period back, windowed
    fftwf_complex* pitch_bins_;  // their spectrum
    std::array<float, HISTORY> history_{};
    std::array<float, DECIMATED> decimated_{};
    std::size_t period_ = 0;                                   // this frame's period, 0 for none
    std::array<float, BANDS> ex_{}, ep_{}, rho_{};             // per band: energies now and a period back,
                                                               // their normalised correlation
    std::array<float, BINS> smoothed_{};                       // smoothed power per bin
    std::array<float, BINS> bin_floor_{};                      // its tracked floor
    std::array<float, BINS> power_{}, excess_{}, bin_gain_{};  // this frame's, for spread_gains
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_neural_suppressor() {
    const Shared& s = shared();
    if (!s.ready) return nullptr;
    return std::make_unique<NeuralSuppressor>(s);
}
