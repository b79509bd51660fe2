#pragma once
// Background programs for whole-program tests: start with extra environment, wait with a bound,
// kill by PID. Xvfb on a display of its own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class Child {
public:
    // Starts argv[0] (looked up on PATH) with the inherited environment plus env. stdout and stderr
    // go to the files given (or are inherited when empty).
    Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {},
          const std::filesystem::path& stdout_file = {}, const std::filesystem::path& stderr_file = {});
    ~Child();  // SIGKILL if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Exit code (128 + signal for a killed child), or nullopt when it is still running at the bound.
    std::optional<int> wait_for(std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// An X server on a free display number, killed when the object goes.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Waits (polling every 20 ms, at most bound) until condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        struct timespec ts {0, 20'000'000};
        nanosleep(&ts, nullptr);
    }
    return condition();
}

std::string read_text_file(const std::filesystem::path& path);

}  // namespace test_support
