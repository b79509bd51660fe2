// run_process reading a child that prints 100 MB without a line break, with a line callback set
// (the case a quadratic line splitter turns into seconds), and 100 MB of short lines. Each run
// happens in a forked child so its peak memory (ru_maxrss) is its own; both figures are counters.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process.h"

namespace {

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    size_t lines = 0;
};

// Runs the script in a forked child and reports its wall time, peak memory and lines seen.
bool measure(const std::string& script, Measured& out) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(fds[0]);
        Measured m;
        ProcessRequest request{"sh", {"-c", script}, {}, {}};
        request.on_stdout_line = [&m](const std::string&) { ++m.lines; };
        const auto start = std::chrono::steady_clock::now();
        auto result = run_process(request);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
        const bool ok = result.has_value() && result->exit_code == 0;
        [[maybe_unused]] auto written = ::write(fds[1], &m, sizeof m);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& state, const std::string& script) {
    Measured m;
    for (auto _ : state) {
        if (!measure(script, m)) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(m.seconds);
    }
    state.counters["peak_MB"] = m.peak_mb;
    state.counters["lines"] = static_cast<double>(m.lines);
}

void BM_100MB_without_line_break(benchmark::State& state) {
    run(state, "head -c 100000000 /dev/zero");
}
void BM_100MB_of_short_lines(benchmark::State& state) {
    run(state, "yes 0123456789abcdef | head -c 100000000");
}

BENCHMARK(BM_100MB_without_line_break)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_100MB_of_short_lines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
