#pragma once
// What the sound server reports about this program's own streams: how long a frame written to the
// playback stream waits before the server plays it, and how long a captured sample waits in the
// server before the program reads it. On Linux this asks PulseAudio (or PipeWire's PulseAudio
// server) through its introspection calls. Blocking, for up to about half a second; call it from a
// worker thread, never from an audio callback.

#include <optional>

struct StreamLatencies {
    // Mean over the probes of the playback stream's buffered audio plus the sink's own latency:
    // what is written and not yet played, seconds. Absent when no playback stream was found.
    std::optional<double> playback_s;
    // Median of the capture stream's buffered audio plus the source's own latency, seconds.
    std::optional<double> capture_s;
};

// probes readings about 10 ms apart. Absent when the server cannot be reached.
std::optional<StreamLatencies> measure_stream_latencies(int probes = 12);
