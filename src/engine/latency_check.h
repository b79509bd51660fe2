#pragma once
// Finds the chirp of a LatencyProbe in what the microphone heard: the lag where a matched filter
// peaks, turned into the round trip from the mixer to the microphone chain. Pure
// computation; the UI runs it on a thread of its own (about 60 million multiply-adds).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The lag (samples into captured) where chirp matches best, when that match stands clearly above all
// the others; nothing otherwise (no chirp, or only noise or music in the copy).
std::optional<std::size_t> find_chirp(const std::vector<float>& captured, const std::vector<float>& chirp);

// Milliseconds from played_at_us (the chirp's first sample put into a device buffer) to the moment
// it reached the microphone chain, given the copy (at 48 kHz) whose first sample arrived at
// capture_start_us. Nothing when the chirp is not clearly in the copy, or when the round trip would
// be negative.
std::optional<double> find_round_trip_ms(const std::vector<float>& captured, std::uint64_t capture_start_us,
                                         const std::vector<float>& chirp, std::uint64_t played_at_us);
