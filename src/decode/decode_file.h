#pragma once
// decode_file: decodes a whole audio file into memory. Blocking; runs on a job thread.
// Failures come back as the finished one-line Korean message for the status line.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "decode/decoded_track.h"

// What one decode may take. The defaults hold any real song; a file that decodes to more (hours of
// silence packed into a few kilobytes, a file that keeps growing) fails with the decode-failure
// message instead of taking the machine's memory.
struct DecodeLimits {
    // The longest song, in seconds at the rate of its blocks.
    double max_seconds = 3.0 * 3600.0;
    // The most the two channels may take together, in bytes; 0: a quarter of the machine's memory,
    // so the song and the copy made while it grows stay within half of it.
    std::size_t max_track_bytes = 0;
    // Asked between packets and before every read; true ends the decode with a failure. May be empty.
    std::function<bool()> stop;
};

tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path);
tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path,
                                                    const DecodeLimits& limits);
