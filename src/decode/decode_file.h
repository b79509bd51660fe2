#pragma once
// decode_file: decodes a whole audio file into memory. Blocking; runs on a job thread.
// Failures come back as the finished one-line Korean message for the status line.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "decode/decoded_track.h"

tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path);
