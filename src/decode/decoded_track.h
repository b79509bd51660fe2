#pragma once
// DecodedTrack: a whole song in memory, two equally long channels of 32-bit floats at the file's
// own rate. Never modified after decoding; shared read-only between the UI, the worker and the
// Stretcher through std::shared_ptr<const DecodedTrack>.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DecodedTrack {
    std::vector<float> left;        // one sample per frame, nominal full scale ±1.0
    std::vector<float> right;       // same length as left; a copy of left for one-channel files
    std::uint32_t sample_rate = 0;  // Hz, the rate of the last decoded block
    // Set when reading stopped before the end of the file (a read error, or a file cut short): the
    // finished one-line status message; the samples are what was decoded up to there.
    std::optional<std::string> read_error;

    std::size_t frames() const { return left.size(); }
    // Length in seconds; 0 for an empty track.
    double length_s() const { return sample_rate ? double(left.size()) / double(sample_rate) : 0.0; }
};
