#pragma once
// A PulseAudio daemon of a test's own, for whole-program sound tests and figures: a null sink as
// the speaker (its monitor recorded with parec) and a pipe source as the microphone (fed from a
// thread every millisecond). Header-only so that the benchmark programs, which do not link the test
// support library, can use it too. Everything here runs on the test's own threads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

using SteadyClock = std::chrono::steady_clock;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (looked up on PATH) with the current environment plus extra, without a shell and
// without fork (so it is safe while other threads of the test run). stdout_fd and stderr_fd, when
// not negative, become the child's standard output and error; otherwise they are inherited.
inline pid_t spawn_process(const std::vector<std::string>& argv, const EnvList& extra, int stdout_fd = -1,
                           int stderr_fd = -1) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == key; });
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : extra) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = argv;
    std::vector<char*> args;
    for (auto& a : args_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exit code of pid (128 + signal when killed), or nullopt while it still runs at the bound.
inline std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds bound) {
    const auto end = SteadyClock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (SteadyClock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs a program to its end and returns its exit code and standard output; a program still running
// at the bound is killed and gives nullopt.
inline std::optional<std::pair<int, std::string>> run_program(const std::vector<std::string>& argv,
                                                              const EnvList& extra,
                                                              std::chrono::milliseconds bound) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn_process(argv, extra, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    const auto end = SteadyClock::now() + bound;
    std::optional<int> code;
    for (;;) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (!code) code = wait_process(pid, std::chrono::milliseconds(0));
        if (code && n == 0) break;
        if (SteadyClock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(fds[0]);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[0]);
    return std::make_pair(*code, out);
}

// A program started with spawn_process, killed (SIGKILL) when the object goes if it still runs.
class Process {
  public:
    // stdout_file and stderr_file receive the program's output when not empty.
    Process(const std::vector<std::string>& argv, const EnvList& extra,
            const std::filesystem::path& stdout_file = {}, const std::filesystem::path& stderr_file = {}) {
        const int out = stdout_file.empty()
                            ? -1
                            : open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = stderr_file.empty()
                            ? -1
                            : open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = spawn_process(argv, extra, out, err);
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)); }
    void signal(int sig) {
        if (pid_ > 0 && !status_) kill(pid_, sig);
    }
    std::optional<int> wait_for(std::chrono::milliseconds bound) {
        if (!status_ && pid_ > 0) status_ = wait_process(pid_, bound);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The daemon, its null sink SINK_NAME (device description SINK_DESCRIPTION, which is the name SDL
// offers) and its pipe source (SOURCE_DESCRIPTION), both 48 kHz float. The microphone feed is
// silence until set_signal; a silent microphone has no writer at all, so the source delivers
// nothing, as a stuck device does.
class PulseSandbox {
  public:
    static constexpr int RATE_HZ = 48000;
    static constexpr const char* SINK_NAME = "tunevox_test_out";
    static constexpr const char* SINK_DESCRIPTION = "tunevox-test-speaker";
    enum class Microphone { fed, silent };
    static constexpr const char* SOURCE_DESCRIPTION = "tunevox-test-mic";

    explicit PulseSandbox(const std::filesystem::path& dir, Microphone microphone = Microphone::fed)
        : dir_(dir) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "home");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fifo_ = dir_ / "mic.fifo";
        std::ofstream(dir_ / "custom.pa")
            << "load-module module-native-protocol-unix\n"
            << "load-module module-null-sink sink_name=" << SINK_NAME
            << " rate=48000 channels=2 format=float32le sink_properties=device.description="
            << SINK_DESCRIPTION << "\n"
            << "load-module " << pipe_source_arguments() << "\n"
            << "set-default-sink " << SINK_NAME << "\nset-default-source tunevox_test_mic\n";
        const pid_t pid = spawn_process(
            {"pulseaudio", "-D", "--system=false", "--exit-idle-time=-1", "-n", "-F",
             (dir_ / "custom.pa").string(), "--log-target=file:" + (dir_ / "pulse.log").string()},
            env());
        // The parent returns once the daemon is up (or has failed).
        const auto code = pid > 0 ? wait_process(pid, std::chrono::seconds(20)) : std::nullopt;
        if (!code || *code != 0) {
            if (pid > 0 && !code) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            error_ = "pulseaudio did not start (see " + (dir_ / "pulse.log").string() + ")";
            return;
        }
        if (microphone == Microphone::silent) {
            if (!wait_for_fifo()) error_ = "the pipe source did not load";
            return;
        }
        fifo_fd_ = open_fifo();
        if (fifo_fd_ < 0) {
            error_ = "cannot open the pipe source";
            return;
        }
        feeder_ = std::thread([this] { feed(); });
    }

    ~PulseSandbox() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (fifo_fd_ >= 0) close(fifo_fd_);
        std::ifstream pid_file(dir_ / "run" / "pulse" / "pid");
        pid_t pid = 0;
        if (pid_file >> pid && pid > 0 && kill(pid, SIGTERM) == 0) {
            // Not our child (it daemonised): wait by probing, then make sure.
            for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (kill(pid, 0) == 0) kill(pid, SIGKILL);
        }
    }
    PulseSandbox(const PulseSandbox&) = delete;
    PulseSandbox& operator=(const PulseSandbox&) = delete;

    // Empty when the daemon runs and the microphone is fed.
    const std::string& error() const { return error_; }

    // What a client of this daemon needs: its runtime folder and home, and SDL on PulseAudio.
    EnvList env() const {
        return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()},
                {"SDL_AUDIODRIVER", "pulseaudio"}};
    }

    // The microphone signal: sample n (counted from the start of the feed, 48 kHz) is signal(n).
    void set_signal(std::function<float(std::uint64_t)> signal) {
        std::lock_guard lock(signal_mutex_);
        signal_ = std::move(signal);
    }
    // Capture streams connected to the daemon now (pactl's source outputs).
    std::size_t source_outputs() const {
        const auto out =
            run_program({"pactl", "list", "short", "source-outputs"}, env(), std::chrono::seconds(10));
        if (!out) return 0;
        std::istringstream in(out->second);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        return n;
    }

    // Index of the next sample the feeder writes.
    std::uint64_t fed_samples() const { return fed_.load(); }

    // The microphone unplugged: the pipe source's module unloaded, so its clients lose it. The feed
    // goes on into nothing (a write to a pipe without reader fails; SIGPIPE is ignored from here on).
    bool unplug_microphone() {
        signal(SIGPIPE, SIG_IGN);
        const auto out = run_program({"pactl", "list", "short", "modules"}, env(), std::chrono::seconds(10));
        if (!out) return false;
        std::istringstream in(out->second);
        for (std::string line; std::getline(in, line);) {
            if (line.find("module-pipe-source") == std::string::npos) continue;
            const std::string index = line.substr(0, line.find('\t'));
            const auto done = run_program({"pactl", "unload-module", index}, env(), std::chrono::seconds(10));
            return done && done->first == 0;
        }
        return false;
    }
    // Plugged in again: the same source loaded anew, and the feed moved to its pipe.
    bool replug_microphone() {
        std::vector<std::string> args{"pactl", "load-module"};
        std::istringstream words(pipe_source_arguments());
        for (std::string word; words >> word;) args.push_back(word);
        const auto done = run_program(args, env(), std::chrono::seconds(10));
        if (!done || done->first != 0) return false;
        const int fd = open_fifo();
        if (fd < 0) return false;
        std::lock_guard lock(signal_mutex_);
        close(fifo_fd_);
        fifo_fd_ = fd;
        return true;
    }

    // Indices of the playback streams connected to the daemon now (pactl's sink inputs).
    std::vector<int> sink_inputs() const {
        std::vector<int> ids;
        const auto out =
            run_program({"pactl", "list", "short", "sink-inputs"}, env(), std::chrono::seconds(10));
        if (!out) return ids;
        std::istringstream in(out->second);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ids.push_back(std::atoi(line.c_str()));
        return ids;
    }

  private:
    bool wait_for_fifo() const {
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(fifo_) && SteadyClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(fifo_);
    }
    std::string pipe_source_arguments() const {
        return "module-pipe-source source_name=tunevox_test_mic file=" + fifo_.string() +
               " format=float32le rate=48000 channels=1 source_properties=device.description=" +
               SOURCE_DESCRIPTION;
    }
    // The pipe source opens its end for reading when it loads; until then O_NONBLOCK fails.
    int open_fifo() const {
        int fd = -1;
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        while ((fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && SteadyClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fd;
    }

    // 1 ms chunks on a fixed clock; a full pipe loses the chunk, like an overrun of a real device.
    void feed() {
        constexpr int CHUNK = RATE_HZ / 1000;
        float chunk[CHUNK];
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_) {
            next.tv_nsec += 1'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            // The write too under the lock: replug_microphone swaps the pipe.
            std::lock_guard lock(signal_mutex_);
            const std::uint64_t n0 = fed_.load();
            for (int i = 0; i < CHUNK; ++i) chunk[i] = signal_ ? signal_(n0 + i) : 0.0f;
            fed_ += CHUNK;
            if (write(fifo_fd_, chunk, sizeof chunk) < 0) {
                // Lost, see above (or the microphone is unplugged).
            }
        }
    }

    std::filesystem::path dir_;
    std::filesystem::path fifo_;
    int fifo_fd_ = -1;
    std::string error_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> fed_{0};
    std::mutex signal_mutex_;
    std::function<float(std::uint64_t)> signal_;
};

// parec on the null sink's monitor, mono float at 48 kHz, with the time of every read so that a
// sample's index and the moment it was rendered can be converted into each other.
class MonitorRecorder {
  public:
    static constexpr int RATE_HZ = PulseSandbox::RATE_HZ;

    explicit MonitorRecorder(const PulseSandbox& box) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = spawn_process({"parec", "-d", std::string(PulseSandbox::SINK_NAME) + ".monitor", "--raw",
                              "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=10"},
                             box.env(), fds[1]);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~MonitorRecorder() { stop(); }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!wait_process(pid_, std::chrono::seconds(5))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Waits until parec delivers; starting it can take seconds on a loaded machine.
    bool wait_until_recording(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = SteadyClock::now() + bound;
        while (size() == 0 && SteadyClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return size() != 0;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    // Samples [from, to) as far as recorded.
    std::vector<float> samples(std::size_t from, std::size_t to) const {
        std::lock_guard lock(mutex_);
        to = std::min(to, samples_.size());
        from = std::min(from, to);
        return {samples_.begin() + static_cast<std::ptrdiff_t>(from),
                samples_.begin() + static_cast<std::ptrdiff_t>(to)};
    }
    // The last `count` samples recorded.
    std::vector<float> last(std::size_t count) const {
        const std::size_t n = size();
        return samples(n > count ? n - count : 0, n);
    }

    // When sample k was rendered into the sink: a sample existed no later than the read that
    // delivered it, so the earliest (read time − samples delivered after k / rate) over the reads
    // within half a second after it. Local, so samples that parec lost elsewhere on a loaded machine
    // do not shift the time line.
    SteadyClock::time_point time_at(std::size_t k) const {
        std::lock_guard lock(mutex_);
        auto it = std::lower_bound(reads_.begin(), reads_.end(), k,
                                   [](const auto& r, std::size_t v) { return r.second <= v; });
        if (it == reads_.end()) return SteadyClock::time_point::max();
        const auto horizon = it->first + std::chrono::milliseconds(500);
        auto best = it->first;
        for (; it != reads_.end() && it->first <= horizon; ++it) {
            const auto ahead = std::chrono::duration<double>(double(it->second - k) / RATE_HZ);
            best = std::min(best, it->first - std::chrono::duration_cast<SteadyClock::duration>(ahead));
        }
        return best;
    }

    // The index of the sample rendered at t (the inverse of time_at), clamped to what is recorded.
    std::size_t index_at(SteadyClock::time_point t) const {
        std::lock_guard lock(mutex_);
        auto it = std::lower_bound(reads_.begin(), reads_.end(), t,
                                   [](const auto& r, SteadyClock::time_point v) { return r.first < v; });
        if (it == reads_.end()) return samples_.size();
        const auto horizon = it->first + std::chrono::milliseconds(500);
        double best = 0.0;
        for (; it != reads_.end() && it->first <= horizon; ++it) {
            const double ahead = std::chrono::duration<double>(it->first - t).count() * RATE_HZ;
            best = std::max(best, double(it->second) - ahead);
        }
        return std::min(samples_.size(), static_cast<std::size_t>(std::max(0.0, best)));
    }

  private:
    void read_all() {
        std::vector<char> pending;
        char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            const auto now = SteadyClock::now();
            pending.insert(pending.end(), buf, buf + n);
            const std::size_t whole = pending.size() / sizeof(float);
            std::lock_guard lock(mutex_);
            const std::size_t old = samples_.size();
            samples_.resize(old + whole);
            std::memcpy(samples_.data() + old, pending.data(), whole * sizeof(float));
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
            reads_.emplace_back(now, samples_.size());
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<std::pair<SteadyClock::time_point, std::size_t>> reads_;  // (read time, samples so far)
};

}  // namespace test_support
