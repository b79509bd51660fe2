/*
 * Turns an in-memory weights file into NeuralWeights, accepting it only when it matches a fixed
 * table of tensor names and shapes. Reader walks the bytes little-endian and refuses any read
 * longer than what remains, so a short file fails instead of reading past its end.
 * parse_neural_weights checks a four-byte tag, version 1 and a tensor count equal to the table. It
 * then reads each tensor in table order and rejects wrong names, shapes, non-finite values,
 * trailing bytes or a non-positive feature_std. Every failure returns BROKEN followed by the
 * reason.
 */
#include "mic/neural_weights.h"

#include <cmath>
#include <cstring>
#include <string_view>

extern const unsigned char NEURAL_WEIGHTS_DATA[];
extern const std::size_t NEURAL_WEIGHTS_SIZE;

namespace {

constexpr std::string_view BROKEN = "소음제거 가중치를 읽을 수 없습니다: ";

// Little-endian reader over the file; every read checks the remaining length.
class Reader {
  public:
    explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    bool u32(std::uint32_t& v) {
        // pos_ never passes bytes_.size(), so the remaining length cannot underflow, and comparing
        // it avoids the wrap pos_ + 4 could cause.
        if (bytes_.size() - pos_ < 4) return false;
        v = std::uint32_t(bytes_[pos_]) | std::uint32_t(bytes_[pos_ + 1]) << 8 |
            std::uint32_t(bytes_[pos_ + 2]) << 16 | std::uint32_t(bytes_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }
    bool take(std::size_t n, std::span<const unsigned char>& out) {
        // Same remaining-length test; a huge n from a damaged name length fails here instead of
        // wrapping pos_ + n.
        if (bytes_.size() - pos_ < n) return false;
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool at_end() const { return pos_ == bytes_.size(); }

  private:
    std::span<const unsigned char> bytes_;
    std::size_t pos_ = 0;
};

// One row of the file's fixed layout; tensor points into the NeuralWeights being built, so filling
// it fills the result.
struct Expected {
    const char* name;
    NeuralTensor* tensor;
    std::uint32_t rows, cols;
};

}  // namespace

tl::expected<NeuralWeights, std::string> parse_neural_weights(std::span<const unsigned char> bytes) {
    auto fail = [](const std::string& why) { return tl::unexpected(std::string(BROKEN) + why); };
    NeuralWeights w;
    constexpr std::uint32_t F = NEURAL_FEATURES, D = NEURAL_DENSE, B = NEURAL_BANDS;
    constexpr std::uint32_t H1 = NEURAL_GRU1, H2 = NEURAL_GRU2, H3 = NEURAL_GRU3;
    // The file must hold the tensors in exactly this order. For example, gru2.weight_ih is 3·48 ×
    // (32+48) = 144 × 80.
    const Expected expected[] = {
        {"feature_mean", &w.feature_mean, 1, F},
        {"feature_std", &w.feature_std, 1, F},
        {"dense.weight", &w.dense_weight, D, F},
        {"dense.bias", &w.dense_bias, 1, D},
        {"gru1.weight_ih", &w.gru1.weight_ih, 3 * H1, D},
        {"gru1.weight_hh", &w.gru1.weight_hh, 3 * H1, H1},
        {"gru1.bias_ih", &w.gru1.bias_ih, 1, 3 * H1},
        {"gru1.bias_hh", &w.gru1.bias_hh, 1, 3 * H1},
        {"gru2.weight_ih", &w.gru2.weight_ih, 3 * H2, D + H1},
        {"gru2.weight_hh", &w.gru2.weight_hh, 3 * H2, H2},
        {"gru2.bias_ih", &w.gru2.bias_ih, 1, 3 * H2},
        {"gru2.bias_hh", &w.gru2.bias_hh, 1, 3 * H2},
        {"gru3.weight_ih", &w.gru3.weight_ih, 3 * H3, D + H2},
        {"gru3.weight_hh", &w.gru3.weight_hh, 3 * H3, H3},
        {"gru3.bias_ih", &w.gru3.bias_ih, 1, 3 * H3},
        {"gru3.bias_hh", &w.gru3.bias_hh, 1, 3 * H3},
        {"out.weight", &w.out_weight, B, H1 + H2 + H3},
        {"out.bias", &w.out_bias, 1, B},
    };

    Reader in(bytes);
    std::span<const unsigned char> magic;
    std::uint32_t version = 0, count = 0;
    if (!in.take(4, magic) || std::memcmp(magic.data(), "TVNS", 4) != 0) return fail("형식이 다릅니다");
    if (!in.u32(version) || version != 1) return fail("지원하지 않는 버전입니다");
    if (!in.u32(count) || count != std::size(expected)) return fail("텐서 수가 맞지 않습니다");
    for (const Expected& e : expected) {
        std::uint32_t name_len = 0, rows = 0, cols = 0;
        std::span<const unsigned char> name, data;
        if (!in.u32(name_len) || !in.take(name_len, name)) return fail("파일이 잘렸습니다");
        if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != e.name)
            return fail(std::string("텐서 ") + e.name + " 대신 다른 이름이 있습니다");
        if (!in.u32(rows) || !in.u32(cols)) return fail("파일이 잘렸습니다");
        if (rows != e.rows || cols != e.cols)
            return fail(std::string("텐서 ") + e.name + "의 모양이 다릅니다");
        // The shape already equals the table's, so the byte count stays small: out.weight is 32 ×
        // 208 × 4 = 26624 bytes.
        if (!in.take(std::size_t(rows) * cols * 4, data)) return fail("파일이 잘렸습니다");
        e.tensor->rows = rows;
        e.tensor->cols = cols;
        e.tensor->values.resize(std::size_t(rows) * cols);
        for (std::size_t i = 0; i < e.tensor->values.size(); ++i) {
            // Builds the bits from little-endian bytes and copies them into a float, so the result
            // does not depend on the host's byte order.
            std::uint32_t bits = std::uint32_t(data[4 * i]) | std::uint32_t(data[4 * i + 1]) << 8 |
                                 std::uint32_t(data[4 * i + 2]) << 16 | std::uint32_t(data[4 * i + 3]) << 24;
            float v;
            std::memcpy(&v, &bits, 4);
            if (!std::isfinite(v))
                return fail(std::string("텐서 ") + e.name + "에 유한하지 않은 값이 있습니다");
            e.tensor->values[i] = v;
        }
    }
    if (!in.at_end()) return fail("파일 끝에 남는 데이터가 있습니다");
    // The suppressor divides every feature by these values, so zero or a negative would wreck the
    // network input.
    for (float s : w.feature_std.values)
        if (!(s > 0.0f)) return fail("특징 표준편차가 0 이하입니다");
    return w;
}

// A view of the array linked into the program; nothing is copied.
std::span<const unsigned char> embedded_neural_weights() {
    return {NEURAL_WEIGHTS_DATA, NEURAL_WEIGHTS_SIZE};
}
