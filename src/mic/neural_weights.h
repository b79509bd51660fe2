#pragma once
// The neural noise suppressor's trained weights: the tensors of our "TVNS" file (written by
// tools/denoise/export.py and compiled into the program), checked against the shapes the network
// expects. Read once when the first suppressor is made; read-only afterwards and shared by threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// Layer sizes; tools/denoise/features.py and model.py hold the same numbers.
inline constexpr std::size_t NEURAL_BANDS = 32;
inline constexpr std::size_t NEURAL_FEATURES = 5 * NEURAL_BANDS;
inline constexpr std::size_t NEURAL_DENSE = 32;
inline constexpr std::size_t NEURAL_GRU1 = 48;
inline constexpr std::size_t NEURAL_GRU2 = 64;
inline constexpr std::size_t NEURAL_GRU3 = 96;

// One weight matrix, row-major: rows × cols values. Vectors are stored as one row.
struct NeuralTensor {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::vector<float> values;
};

// One GRU layer in PyTorch's layout: gate rows in the order reset, update, new.
struct NeuralGru {
    NeuralTensor weight_ih;  // 3·hidden × inputs
    NeuralTensor weight_hh;  // 3·hidden × hidden
    NeuralTensor bias_ih;    // 1 × 3·hidden
    NeuralTensor bias_hh;    // 1 × 3·hidden
};

struct NeuralWeights {
    NeuralTensor feature_mean;  // 1 × NEURAL_FEATURES, subtracted from the raw features
    NeuralTensor feature_std;   // 1 × NEURAL_FEATURES, then divided by this
    NeuralTensor dense_weight;  // NEURAL_DENSE × NEURAL_FEATURES
    NeuralTensor dense_bias;    // 1 × NEURAL_DENSE
    NeuralGru gru1;             // inputs: dense
    NeuralGru gru2;             // inputs: dense, gru1
    NeuralGru gru3;             // inputs: dense, gru2
    NeuralTensor out_weight;    // NEURAL_BANDS × (gru1 + gru2 + gru3)
    NeuralTensor out_bias;      // 1 × NEURAL_BANDS
};

// Parses a weights file held in memory; the message says what is wrong when it does not fit.
tl::expected<NeuralWeights, std::string> parse_neural_weights(std::span<const unsigned char> bytes);

// The weights compiled into the program.
std::span<const unsigned char> embedded_neural_weights();
