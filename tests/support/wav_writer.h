#pragma once
// Writes test fixtures: WAV files of any channel count, as 16-bit PCM or 32-bit float.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace test_support {

enum class WavFormat { Pcm16, Float32 };

// interleaved holds frames × channels samples in [-1, 1]. Returns false when the file cannot be written.
bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
               std::uint32_t sample_rate, WavFormat format = WavFormat::Pcm16);

// A fresh, empty temporary folder for one test, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
