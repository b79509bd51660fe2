#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "mic/neural_suppressor.h"
#include "mic/neural_weights.h"
#include "support/alloc_counter.h"

namespace {

constexpr std::size_t FRAME = SUPPRESSOR_FRAME;

// Runs a fresh neural suppressor over whole frames of input.
std::vector<float> run_neural(const std::vector<float>& in) {
    auto s = make_neural_suppressor();
    EXPECT_NE(s, nullptr);
    std::vector<float> out(in.size());
    if (!s) return out;
    for (std::size_t f = 0; f + FRAME <= in.size(); f += FRAME) s->process_frame(&in[f], &out[f]);
    return out;
}

// Background noise at a speaking level in the ±32768 scale, reproducible.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

TEST(NeuralWeights, embedded_weights_load_with_the_network_shapes) {
    auto w = parse_neural_weights(embedded_neural_weights());
    ASSERT_TRUE(w.has_value()) << w.error();
    struct Case {
        const char* name;
        const NeuralTensor& t;
        std::size_t rows, cols;
    } cases[] = {
        {"feature_mean", w->feature_mean, 1, NEURAL_FEATURES},
        {"dense.weight", w->dense_weight, NEURAL_DENSE, NEURAL_FEATURES},
        {"gru1.weight_ih", w->gru1.weight_ih, 3 * NEURAL_GRU1, NEURAL_DENSE},
        {"gru2.weight_ih", w->gru2.weight_ih, 3 * NEURAL_GRU2, NEURAL_DENSE + NEURAL_GRU1},
        {"gru3.weight_hh", w->gru3.weight_hh, 3 * NEURAL_GRU3, NEURAL_GRU3},
        {"gru3.bias_hh", w->gru3.bias_hh, 1, 3 * NEURAL_GRU3},
        {"out.weight", w->out_weight, NEURAL_BANDS, NEURAL_GRU1 + NEURAL_GRU2 + NEURAL_GRU3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.t.rows, c.rows);
        EXPECT_EQ(c.t.cols, c.cols);
        EXPECT_EQ(c.t.values.size(), c.rows * c.cols);
    }
}

TEST(NeuralWeights, damaged_files_are_refused_with_a_message) {
    auto good = embedded_neural_weights();
    std::vector<unsigned char> bytes(good.begin(), good.end());
    std::vector<unsigned char> bad_magic = bytes;
    bad_magic[0] = 'X';
    std::vector<unsigned char> truncated(bytes.begin(), bytes.end() - 5);
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    std::vector<unsigned char> bad_shape = bytes;
    bad_shape[12 + 4 + std::size("feature_mean") - 1 + 4] ^= 1;  // cols of the first tensor
    const std::vector<unsigned char>* cases[] = {&bad_magic, &truncated, &longer, &bad_shape};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto w = parse_neural_weights(*cases[i]);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().rfind("소음제거 가중치를 읽을 수 없습니다: ", 0), 0u) << w.error();
    }
}

TEST(NeuralSuppressor, output_lags_an_impulse_by_exactly_one_frame) {
    // An impulse over a faint floor, at several places in a frame. The band gains are real and
    // non-negative, so the filtered impulse stays centred on its own sample, one frame later.
    for (std::size_t at : {2400u, 2401u, 2639u, 2879u}) {
        SCOPED_TRACE(at);
        std::vector<float> in = noise(FRAME * 12, 1.0f, 3);
        in[at] += 20000.0f;
        auto out = run_neural(in);
        auto peak = std::max_element(out.begin(), out.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(std::size_t(peak - out.begin()), at + FRAME);
    }
}

TEST(NeuralSuppressor, broadband_input_comes_out_one_frame_late) {
    // Cross-correlation of input and output of a long noise with level changes peaks at 480.
    std::vector<float> in = noise(FRAME * 300, 2000.0f, 5);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] *= (i / 24000) % 2 ? 1.0f : 0.1f;
    auto out = run_neural(in);
    std::size_t best_lag = 0;
    double best = -1;
    for (std::size_t lag = 0; lag <= 2 * FRAME; ++lag) {
        double c = 0;
        for (std::size_t i = 0; i + lag < in.size(); ++i) c += double(in[i]) * out[i + lag];
        if (c > best) best = c, best_lag = lag;
    }
    EXPECT_EQ(best_lag, FRAME);
}

TEST(NeuralSuppressor, same_input_gives_the_same_output) {
    std::vector<float> in = noise(FRAME * 200, 1500.0f, 9);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += 8000.0f * float(std::sin(0.05 * double(i)));
    auto a = run_neural(in);
    auto b = run_neural(in);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));  // bit for bit
}

TEST(NeuralSuppressor, does_not_allocate_per_frame) {
    auto s = make_neural_suppressor();
    ASSERT_NE(s, nullptr);
    std::vector<float> in = noise(FRAME * 50, 3000.0f, 11), out(FRAME);
    s->process_frame(in.data(), out.data());  // warm-up
    test_support::AllocationScope scope;
    for (std::size_t f = 0; f < 50; ++f) s->process_frame(&in[f * FRAME], out.data());
    EXPECT_EQ(scope.count(), 0u);
}

// Half a second of quiet, then a sung note on 220 Hz: 30 harmonics falling 6 dB per octave, vibrato
// of the given rate and depth, at about -29 dBFS (RMS 1180); plus white noise of the given level
// throughout (a faint floor at -80 dBFS for none).
std::vector<float> sung_note(std::size_t n, double vibrato_hz, double cents, float noise_amplitude) {
    std::vector<float> x = noise_amplitude > 0 ? noise(n, noise_amplitude, 17) : std::vector<float>(n);
    double phase = 0;
    for (std::size_t i = 24000; i < n; ++i) {
        double t = double(i) / 48000.0;
        double f0 = 220.0 * std::pow(2.0, cents / 1200.0 * std::sin(2 * 3.14159265358979 * vibrato_hz * t));
        phase += 2 * 3.14159265358979 * f0 / 48000.0;
        double v = 0;
        for (int k = 1; k <= 30; ++k) v += std::sin(k * phase) / k;
        x[i] += float(1300.0 * v);
    }
    return x;
}

// The level the output gives the voice, <out, voice> / <voice, voice> in dB, output moved one frame
// back, after the first second (the network's noise-floor tracker settles there).
double voice_level_db(const std::vector<float>& voice, const std::vector<float>& out) {
    double yc = 0, cc = 0;
    for (std::size_t i = 48000; i + FRAME < out.size(); ++i) {
        yc += double(out[i + FRAME]) * voice[i];
        cc += double(voice[i]) * voice[i];
    }
    return 10 * std::log10(std::max(yc, 1e-9 * cc) / cc);
}

TEST(NeuralSuppressor, keeps_sung_notes_with_vibrato) {
    // A clean voice must come out at its own level; a singer's vibrato moves the harmonics across
    // band edges several times a second, which a suppressor that mistakes motion for noise eats.
    struct Case {
        double rate, cents;
        float noise;
        double max_loss_db;
    } cases[] = {
        {0.0, 0, 0.0f, 0.2},
        {4.5, 20, 0.0f, 0.2},
        {5.5, 60, 0.0f, 0.2},
        {7.0, 100, 0.0f, 0.2},
        // White noise 20, 5 and 0 dB below the voice: the voice level lost may grow as the noise does.
        {5.5, 60, 118.0f, 0.2},
        {7.0, 100, 664.0f, 0.4},
        {4.5, 20, 1180.0f, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.cents << " cents, noise " << c.noise);
        std::vector<float> voice = sung_note(FRAME * 300, c.rate, c.cents, 0.0f);
        std::vector<float> in = sung_note(FRAME * 300, c.rate, c.cents, c.noise > 0 ? c.noise : 3.0f);
        EXPECT_GT(voice_level_db(voice, run_neural(in)), -c.max_loss_db);
    }
}

TEST(NeuralSuppressor, a_held_note_in_steady_noise_comes_out_clean) {
    // Noise between the harmonics of a held note lies inside the same bands as the harmonics; the
    // comb on the fundamental and the per-bin gains take it away where band gains alone cannot
    // (with band gains alone these come out at 24.2, 12.4 and 9.1 dB).
    struct Case {
        float noise;  // white noise 20, 5 and 0 dB below the voice
        double min_snr_db;
    } cases[] = {{118.0f, 25.0}, {664.0f, 12.8}, {1180.0f, 9.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noise);
        std::vector<float> voice = sung_note(FRAME * 400, 0.0, 0, 0.0f);
        auto out = run_neural(sung_note(FRAME * 400, 0.0, 0, c.noise));
        double voice_energy = 0, error_energy = 0;
        for (std::size_t i = 96000; i + FRAME < out.size(); ++i) {  // after two seconds
            double e = double(out[i + FRAME]) - voice[i];
            voice_energy += double(voice[i]) * voice[i], error_energy += e * e;
        }
        EXPECT_GT(10 * std::log10(voice_energy / error_energy), c.min_snr_db);
    }
}

TEST(NeuralSuppressor, survives_non_finite_and_overloud_input) {
    std::vector<float> in = noise(FRAME * 40, 3000.0f, 13);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (std::size_t i = FRAME * 5; i < FRAME * 10; ++i)
        in[i] = i % 3 == 0 ? nan : (i % 3 == 1 ? inf : -1e30f);
    auto out = run_neural(in);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    // Afterwards the network still passes sound: the last frames are not all silent.
    double tail = 0;
    for (std::size_t i = out.size() - FRAME * 5; i < out.size(); ++i) tail += std::fabs(out[i]);
    EXPECT_GT(tail, 0.0);
}

}  // namespace
