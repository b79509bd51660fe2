#pragma once
// FlacFile: one FLAC file being written with FFmpeg's encoder, 24-bit, from interleaved float frames.
// The file is valid after every block that reached the disk: when a write fails (a full disk, a file
// size limit) the file is cut back to its last whole block and its header states that many frames,
// so everything written before the failure stays playable. Used by the recorder's writer thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

struct FlacFileState;

class FlacFile {
  public:
    using Tags = std::vector<std::pair<std::string, std::string>>;

    // Creates path (it must not exist yet) and writes the header with the tags (Vorbis comments).
    // The error is the system's or FFmpeg's own text.
    static tl::expected<std::unique_ptr<FlacFile>, std::string> create(const std::filesystem::path& path,
                                                                       unsigned channels, unsigned rate_hz,
                                                                       const Tags& tags);
    ~FlacFile();
    FlacFile(const FlacFile&) = delete;
    FlacFile& operator=(const FlacFile&) = delete;

    // Encodes frames × channels interleaved samples (clamped to ±1.0). Whole blocks go to the disk
    // at once. After a failure the file is already cut back and nothing more is written.
    tl::expected<void, std::string> write(const float* interleaved, std::size_t frames);
    // Writes the last partial block and the final header, and closes the file.
    tl::expected<void, std::string> finish();

    // Frames in whole blocks on the disk.
    std::uint64_t frames_on_disk() const;
    // True when the file on the disk is no longer the one at the path it was created under (its
    // folder or itself was removed or replaced).
    bool detached_from_path() const;
    // Copies the file as it is now to path (which must not exist), for a file whose folder was
    // removed while it was being written. Call after finish().
    tl::expected<void, std::string> copy_to(const std::filesystem::path& path) const;

  private:
    explicit FlacFile(std::unique_ptr<FlacFileState> state);
    std::unique_ptr<FlacFileState> state_;
};
