/*
 * Starts and reaps background processes for tests. Child forks and execs in its constructor, with
 * stdin from /dev/null and stdout or stderr sent to files. wait_for polls with WNOHANG and caches
 * the exit code in status_, which running, signal and the destructor check so that these methods
 * do not signal or wait on a child already reaped. Xvfb forks an X server that reports its display
 * number through a pipe, and the constructor waits up to 20 s for it. Both destructors SIGKILL the
 * process and reap it.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace test_support {

Child::Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
             const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file) {
    pid_ = fork();
    // In the parent pid_ is now the child's PID, or -1 if fork failed; only the child runs past
    // this line.
    if (pid_ != 0) return;
    // Child: only async-signal-safe work would be strictly right here; the test process is
    // single-threaded at this point in practice, and setenv before exec is the usual test idiom.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!stdout_file.empty()) {
        int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1);
    }
    if (!stderr_file.empty()) {
        int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
    }
    std::vector<char*> args;
    // The pointers point into the constructor's own copy of argv, which lives until exec replaces
    // the process.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; 127 is the shell's code for a command that could not be run.
    _exit(127);
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

// A zero bound makes exactly one non-blocking waitpid, which also reaps and caches a child that
// has just exited.
bool Child::running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)); }

void Child::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds bound) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Example: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // The deadline is checked after waitpid, so even a zero bound polls once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        struct timespec ts {0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
}

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The write end is inherited across exec, and -displayfd tells Xvfb to write its display
        // number to it.
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once Xvfb exits or closes its end, which
    // ends the loop.
    close(fds[1]);
    // Xvfb writes the display number it chose, then a line break, once it accepts clients.
    std::string number;
    char c;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Non-blocking, so an empty pipe makes read return -1 at once and the 20 s limit is still
    // checked.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = read(fds[0], &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            number += c;
        } else if (n == 0) {
            break;
        } else {
            struct timespec ts {0, 10'000'000};
            nanosleep(&ts, nullptr);
        }
    }
    close(fds[0]);
    // Example: "1\n" gives ":1". If nothing arrived in time, display_ stays empty and ok() is
    // false.
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace test_support
