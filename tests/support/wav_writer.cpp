/*
 * Writes float samples as a 44-byte-header WAV file, as 16-bit PCM or 32-bit float, with header
 * fields little-endian through two helpers; also owns a temporary folder per object.
 */
#include "support/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace test_support {
namespace {
// Little-endian whatever the host: 0x12345678 is written as 78 56 34 12.
void put_u32(std::ofstream& out, std::uint32_t v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}
void put_u16(std::ofstream& out, std::uint16_t v) {
    char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}
}  // namespace

bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
               std::uint32_t sample_rate, WavFormat format) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    const std::uint16_t bits = format == WavFormat::Pcm16 ? 16 : 32;
    const std::uint16_t tag = format == WavFormat::Pcm16 ? 1 : 3;
    // Data chunk size; the RIFF size adds the 36 header bytes after that field. 48000 stereo Pcm16
    // frames give 192000.
    const std::uint32_t data_bytes = std::uint32_t(interleaved.size() * (bits / 8));
    out.write("RIFF", 4);
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, tag);
    put_u16(out, std::uint16_t(channels));
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * channels * (bits / 8));
    put_u16(out, std::uint16_t(channels * (bits / 8)));
    put_u16(out, bits);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (float s : interleaved) {
        if (format == WavFormat::Pcm16) {
            float c = std::clamp(s, -1.0f, 1.0f);
            // Clamped first so the scaled value fits int16: 1.0 gives 32767, -1.0 gives -32767.
            put_u16(out, std::uint16_t(std::int16_t(std::lround(c * 32767.0f))));
        } else {
            out.write(reinterpret_cast<const char*>(&s), 4);
        }
    }
    return bool(out);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tunevox-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and nothing is removed
    // later.
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
