#pragma once
// Runs a child program directly from an argument list (never through a shell), with no standard
// input and both output streams captured in full. Blocking; used on job threads and, for the
// yt-dlp presence test, once on the UI thread at start-up.

#include <filesystem>
#include <functional>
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
    // (without its line break); the output is captured in full all the same.
    std::function<void(const std::string&)> on_stdout_line;
    // When set, asked on the calling thread about every 100 ms while the child runs. Once it answers
    // true the child and everything it started are killed, their output is no longer read, and the
    // result comes back with stopped set.
    std::function<bool()> should_stop = {};
};

struct ProcessResult {
    int exit_code = -1;    // a child killed by a signal reports 128 + the signal number
    std::string out;       // standard output, bytes as written
    std::string err;       // standard error, bytes as written
    bool stopped = false;  // ended early because should_stop answered true
};

// Error: the system's description of why the program could not be started.
tl::expected<ProcessResult, std::string> run_process(const ProcessRequest& request);
