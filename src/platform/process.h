#pragma once
// Runs a child program directly from an argument list (never through a shell), with no standard
// input and both output streams captured (up to PROCESS_MAX_CAPTURE_BYTES each). Blocking; used on
// job threads and, for the yt-dlp presence test, once on the UI thread at start-up.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

struct ProcessRequest {
    // A path, or a bare name looked up on the program search path.
    std::string program;
    std::vector<std::string> args;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Called on the calling thread with each complete line of standard output as it arrives
    // (without its line break); the output is captured all the same. Every line is delivered, also
    // past the capture limit; a single line longer than the limit is cut to its first
    // PROCESS_MAX_CAPTURE_BYTES bytes.
    std::function<void(const std::string&)> on_stdout_line;
    // When set, asked on the calling thread about every 100 ms while the child runs. Once it answers
    // true the child and everything it started are killed, their output is no longer read, and the
    // result comes back with stopped set.
    std::function<bool()> should_stop = {};
    // When set, the child and everything it started are killed once it has run this long; the
    // result then comes back with timed_out set.
    std::optional<std::chrono::milliseconds> time_limit = {};
};

// Most bytes kept of each output stream of one run. Past it the child runs on and its output is
// still read (so it never blocks on a full pipe), but standard output keeps only its first bytes
// and standard error only its last ones (where a program says why it failed).
inline constexpr size_t PROCESS_MAX_CAPTURE_BYTES = size_t{16} << 20;

struct ProcessResult {
    int exit_code = -1;      // a child killed by a signal reports 128 + the signal number
    std::string out;         // standard output, bytes as written (the first PROCESS_MAX_CAPTURE_BYTES)
    std::string err;         // standard error, bytes as written (the last PROCESS_MAX_CAPTURE_BYTES)
    bool out_cut = false;    // standard output went past the limit; the rest was dropped
    bool err_cut = false;    // standard error went past the limit; its beginning was dropped
    bool stopped = false;    // ended early because should_stop answered true
    bool timed_out = false;  // ended early at the time limit
};

// A bare program name is looked up on PATH by the program itself (find_on_search_path: empty and
// relative entries are skipped). Returns once the child has exited and its pipes are drained. Output that a
// grandchild writes into the inherited pipes after the child has exited is not waited for: reading stops at
// most about a second after the exit even while something still holds the pipes open. Error: the system's
// description of why the program could not be started.
tl::expected<ProcessResult, std::string> run_process(const ProcessRequest& request);

// Kills every child run_process has running now (and what each started, when it has a group of its
// own). For the program's end: children must not outlive the window. Any thread.
void end_running_children();
