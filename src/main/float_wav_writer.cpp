/*
 * Writes a 32-bit float stereo WAV in three steps. create truncates the file and writes a header
 * with zero sizes. write appends the raw little-endian sample bytes and counts frames. finish
 * seeks back to the start and rewrites the same 58-byte header with the final counts. The calls
 * must come in that order, and every failure becomes one message through failed, naming the shown
 * file and the errno text when errno was set.
 */
#include "main/float_wav_writer.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace {

constexpr std::uint16_t CHANNELS = 2;
constexpr std::uint16_t BYTES_PER_SAMPLE = 4;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 3;
// RIFF, fmt (18-byte body), fact and data chunk headers before the samples.
constexpr std::uint32_t HEADER_BYTES = 12 + 26 + 12 + 8;
// The data must fit the 32-bit RIFF size field together with the header: 4294967295 − 58 bytes,
// which is about 536.8 million stereo frames of 8 bytes.
constexpr std::uint64_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - HEADER_BYTES;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_tag(std::string& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

std::string header(std::uint32_t sample_rate, std::uint64_t frames) {
    // The narrowing is exact because write refuses any total above MAX_DATA_BYTES; at 48000 Hz one
    // second is 48000 × 8 = 384000 data bytes.
    const auto data_bytes = std::uint32_t(frames * CHANNELS * BYTES_PER_SAMPLE);
    std::string h;
    h.reserve(HEADER_BYTES);
    put_tag(h, "RIFF");
    // The RIFF size counts everything after its own 8-byte tag and size field: 58 − 8 + data
    // bytes.
    put32(h, HEADER_BYTES - 8 + data_bytes);
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    put32(h, 18);
    put16(h, FORMAT_IEEE_FLOAT);
    put16(h, CHANNELS);
    put32(h, sample_rate);
    put32(h, sample_rate * CHANNELS * BYTES_PER_SAMPLE);
    put16(h, CHANNELS * BYTES_PER_SAMPLE);
    put16(h, 8 * BYTES_PER_SAMPLE);
    put16(h, 0);  // no extension
    put_tag(h, "fact");
    put32(h, 4);
    put32(h, std::uint32_t(frames));
    put_tag(h, "data");
    put32(h, data_bytes);
    return h;
}

}  // namespace

tl::expected<FloatWavWriter, std::string> FloatWavWriter::create(const std::filesystem::path& path,
                                                                 const std::filesystem::path& shown_name,
                                                                 std::uint32_t sample_rate) {
    // Cleared first, so an errno left over from earlier calls is not reported as this failure's
    // reason.
    errno = 0;  // the reason shown on failure comes from errno
    FloatWavWriter w;
    w.shown_name_ = shown_name;
    w.sample_rate_ = sample_rate;
    w.file_.open(path, std::ios::binary | std::ios::trunc);
    if (!w.file_) return tl::unexpected(w.failed("열 수 없어요").error());
    const auto h = header(sample_rate, 0);
    w.file_.write(h.data(), std::streamsize(h.size()));
    if (!w.file_) return tl::unexpected(w.failed("쓸 수 없어요").error());
    return w;
}

tl::expected<void, std::string> FloatWavWriter::write(const float* interleaved, std::size_t frames) {
    // Checked against the total after this block and before any byte is written, so a refused
    // block leaves both the file and frames_ unchanged.
    if ((frames_ + frames) * CHANNELS * BYTES_PER_SAMPLE > MAX_DATA_BYTES)
        return tl::unexpected("출력이 WAV 파일의 크기 한도(4 GB)를 넘어요: " + shown_name_.string());
    errno = 0;
    static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
    file_.write(reinterpret_cast<const char*>(interleaved),
                std::streamsize(frames * CHANNELS * BYTES_PER_SAMPLE));
    if (!file_) return failed("쓸 수 없어요");
    // Counted only after a successful write; finish takes this count for the fact and data sizes.
    frames_ += frames;
    return {};
}

tl::expected<void, std::string> FloatWavWriter::finish() {
    errno = 0;
    const auto h = header(sample_rate_, frames_);
    // The header length never changes, so rewriting in place covers exactly the placeholder and
    // touches no sample bytes.
    file_.seekp(0);
    file_.write(h.data(), std::streamsize(h.size()));
    file_.close();
    if (!file_) return failed("쓸 수 없어요");
    return {};
}

tl::expected<void, std::string> FloatWavWriter::failed(const char* what) {
    // When errno is zero the reason repeats what, so the message still has its bracketed part.
    const std::string reason = errno ? std::generic_category().message(errno) : std::string(what);
    return tl::unexpected("WAV 파일을 " + std::string(what) + ": " + shown_name_.string() + " (" + reason +
                          ")");
}
