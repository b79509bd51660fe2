#pragma once
// The App's side of "지연 확인": the check running (its request number on the engine's probe), the
// analysis running on a thread of its own, and the text shown next to the button. UI thread only.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "rt/latency_probe.h"

struct LatencyCheckState {
    std::shared_ptr<LatencyProbe> probe;  // the engine's probe while a check runs
    std::uint32_t request = 0;            // the check running; 0 when none
    std::chrono::steady_clock::time_point started{};
    // The microphone was off: its stream is being opened for the check, which starts once it runs.
    std::optional<std::chrono::steady_clock::time_point> opening_until;
    std::future<std::optional<double>> analysis;  // valid once the copy is complete
    std::string text;                             // empty before the first check
    // The last round trip found, in milliseconds.
    std::optional<double> round_trip_ms;

    bool running() const { return request != 0 || opening_until.has_value(); }
};
