#pragma once
// FloatWavWriter: streams interleaved 32-bit float stereo frames into a WAV file (IEEE float format
// with its fact chunk) and patches the sizes when finished. Used by the --render command on the
// main thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <tl/expected.hpp>

class FloatWavWriter {
  public:
    // Creates (or truncates) path and writes a header for a stereo stream at sample_rate Hz. Errors
    // are finished one-line messages naming shown_name (the file the user asked for, when path is
    // a temporary stand-in).
    static tl::expected<FloatWavWriter, std::string> create(const std::filesystem::path& path,
                                                            const std::filesystem::path& shown_name,
                                                            std::uint32_t sample_rate);

    // Appends frames stereo frames (2 × frames floats, left then right).
    tl::expected<void, std::string> write(const float* interleaved, std::size_t frames);
    // Writes the final sizes and closes the file.
    tl::expected<void, std::string> finish();

  private:
    FloatWavWriter() = default;
    tl::expected<void, std::string> failed(const char* what);

    std::filesystem::path shown_name_;
    std::ofstream file_;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t frames_ = 0;
};
