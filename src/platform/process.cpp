// POSIX child processes: posix_spawn with three redirected standard streams, read back with poll()
// so that a child filling both pipes never blocks on one while we wait on the other. The child's
// exit is watched while reading, so a grandchild left holding the pipes does not keep us waiting.

#include "platform/process.h"

#include "platform/program_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

extern char** environ;

namespace {

std::string system_error_text(int error) {
    return std::strerror(error);
}

// Owns one file descriptor; closes it when it goes.
class Fd {
  public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close on exec, so a child started by another thread at the same moment never inherits
// them; the file actions below give our child its copies as descriptors 1 and 2.
tl::expected<void, int> make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return {};
}

// The inherited environment with the extra variables added or replaced, as NAME=value strings.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> overrides;
    for (const auto& [name, value] : extra) overrides[name] = value;
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        const auto eq = text.find('=');
        const std::string name = text.substr(0, eq);
        if (overrides.count(name) != 0) continue;
        entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The children running now, with whether each leads a process group of its own, so that the
// program can end them when it ends (end_running_children). An entry goes when its child is reaped,
// under the same lock, so a process id is never signalled after it could have been reused.
struct RunningChildren {
    std::mutex mutex;
    std::vector<std::pair<pid_t, bool>> list;
};
RunningChildren& running_children() {
    static RunningChildren* children = new RunningChildren;  // never destroyed: used until _Exit
    return *children;
}

// The child's exit, looked at without waiting or waited for; it is listed while it runs.
class ChildExit {
  public:
    ChildExit(pid_t pid, bool own_group) : pid_(pid) {
        std::lock_guard lock(running_children().mutex);
        running_children().list.emplace_back(pid, own_group);
    }
    ~ChildExit() {
        if (!code_) wait();
    }
    ChildExit(const ChildExit&) = delete;
    ChildExit& operator=(const ChildExit&) = delete;

    // True once the child has ended (and has been reaped).
    bool check() {
        if (code_) return true;
        std::lock_guard lock(running_children().mutex);
        reap(WNOHANG);
        return code_.has_value();
    }

    // The exit code, waiting for the child when it has not ended yet.
    int wait() {
        if (code_) return *code_;
        // Waits without reaping, so the id stays the child's until the reap under the lock.
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(running_children().mutex);
        reap(0);
        return *code_;
    }

  private:
    // The lock is held.
    void reap(int options) {
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &status, options);
        } while (got < 0 && errno == EINTR);
        if (got == pid_) {
            code_ = exit_code_of(status);
        } else if (got < 0) {
            code_ = -1;  // reaped elsewhere (SIGCHLD ignored): it is gone, its status unknown
        } else {
            return;
        }
        auto& list = running_children().list;
        std::erase_if(list, [this](const auto& entry) { return entry.first == pid_; });
    }

    pid_t pid_;
    std::optional<int> code_;
};

// Splits standard output into lines for the caller's callback as bytes arrive. Each byte is looked
// at once, however long a line grows; a line is kept up to the capture limit and cut there.
class LineSplitter {
  public:
    explicit LineSplitter(const std::function<void(const std::string&)>& on_line) : on_line_(on_line) {}

    void feed(const char* data, size_t size) {
        if (!on_line_) return;
        const char* end = data + size;
        while (data != end) {
            const auto* nl =
                static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
            keep(data, static_cast<size_t>((nl != nullptr ? nl : end) - data));
            if (nl == nullptr) return;
            emit();
            data = nl + 1;
        }
    }

    // A last line without a line break is still a line once the stream has ended.
    void finish() {
        if (on_line_ && !pending_.empty()) emit();
        pending_.clear();
    }

  private:
    void keep(const char* data, size_t size) {
        pending_.append(data, std::min(size, PROCESS_MAX_CAPTURE_BYTES - pending_.size()));
    }

    void emit() {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        on_line_(pending_);
        pending_.clear();
    }

    const std::function<void(const std::string&)>& on_line_;
    std::string pending_;
};

// Standard output keeps its first bytes up to the limit.
void capture_head(ProcessResult& result, const char* data, size_t size) {
    const size_t room = PROCESS_MAX_CAPTURE_BYTES - result.out.size();
    if (size > room) {
        result.out_cut = true;
        size = room;
    }
    result.out.append(data, size);
}

// Standard error keeps its last bytes: it may grow a quarter past the limit before its front is
// dropped, so each byte is moved only a few times however much arrives.
void capture_tail(ProcessResult& result, const char* data, size_t size) {
    result.err.append(data, size);
    if (result.err.size() > PROCESS_MAX_CAPTURE_BYTES + PROCESS_MAX_CAPTURE_BYTES / 4) {
        result.err.erase(0, result.err.size() - PROCESS_MAX_CAPTURE_BYTES);
        result.err_cut = true;
    }
}

void trim_tail(ProcessResult& result) {
    if (result.err.size() > PROCESS_MAX_CAPTURE_BYTES) {
        result.err.erase(0, result.err.size() - PROCESS_MAX_CAPTURE_BYTES);
        result.err_cut = true;
    }
}

// While the child runs, its exit is looked at this often when its pipes are quiet.
constexpr int EXIT_CHECK_MS = 50;
// After the exit, what is left in the pipes is read for at most this long. A grandchild that
// inherited them may hold them open for ever (or keep writing): it does not hold us.
constexpr auto AFTER_EXIT_LIMIT = std::chrono::seconds(1);

// drain's answer when the caller's should_stop asked for the child to be ended.
constexpr int STOP_REQUESTED = -1;

// Reads both pipes until each reaches end of file, or until the child has exited and the pipes
// hold nothing more (see AFTER_EXIT_LIMIT), or until should_stop (asked at least every
// EXIT_CHECK_MS) answers true. Returns 0, STOP_REQUESTED or the errno of a failed poll/read.
int drain(Fd& out_fd, Fd& err_fd, ChildExit& child, ProcessResult& result, LineSplitter& lines,
          const std::function<bool()>& should_stop) {
    std::array<char, 65536> buffer;
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        if (!exited_at && child.check()) exited_at = std::chrono::steady_clock::now();
        if (exited_at && std::chrono::steady_clock::now() - *exited_at > AFTER_EXIT_LIMIT) break;
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (out_fd.get() >= 0) fds[count++] = pollfd{out_fd.get(), POLLIN, 0};
        if (err_fd.get() >= 0) fds[count++] = pollfd{err_fd.get(), POLLIN, 0};
        const int ready = ::poll(fds.data(), count, exited_at ? 0 : EXIT_CHECK_MS);
        if (should_stop && should_stop()) return STOP_REQUESTED;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) {
            if (exited_at) break;  // the child is gone and its pipes are empty
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd.get();
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno;
            }
            if (got == 0) {
                (is_out ? out_fd : err_fd).reset();
                continue;
            }
            if (is_out) {
                capture_head(result, buffer.data(), static_cast<size_t>(got));
                lines.feed(buffer.data(), static_cast<size_t>(got));
            } else {
                capture_tail(result, buffer.data(), static_cast<size_t>(got));
            }
        }
    }
    trim_tail(result);
    return 0;
}

// Frees the spawn attribute objects on every path out of run_process.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

tl::expected<ProcessResult, std::string> run_process(const ProcessRequest& request) {
    Pipe out_pipe;
    Pipe err_pipe;
    if (auto made = make_pipe(out_pipe); !made) return tl::unexpected(system_error_text(made.error()));
    if (auto made = make_pipe(err_pipe); !made) return tl::unexpected(system_error_text(made.error()));

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0)
        return tl::unexpected(system_error_text(rc));
    setup.actions_ok = true;
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return tl::unexpected(system_error_text(rc));
    setup.attr_ok = true;

    // stdin from /dev/null; stdout and stderr into the pipes. dup2 clears close-on-exec on the
    // copies only, so every other descriptor of ours stays out of the child.
    int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end.get(), STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end.get(), STDERR_FILENO);
    // Descriptors this process inherited without close-on-exec (from its own parent or from a
    // library) stay out of the child as well.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc != 0) return tl::unexpected(system_error_text(rc));

    // The child starts with no blocked signals and with SIGPIPE at its default, whatever this
    // thread or process has set up for itself.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A child that may have to be stopped gets a process group of its own, so that whatever it
    // starts in turn (yt-dlp runs ffmpeg) is ended with it.
    const bool own_group = request.should_stop || request.time_limit;
    if (own_group) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, spawn_flags);

    std::vector<std::string> argv_text;
    argv_text.reserve(request.args.size() + 1);
    argv_text.push_back(request.program);
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = child_environment(request.extra_env);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // glibc reports a failed exec (missing file, no permission) as posix_spawn's return value, so
    // a program that cannot be started never shows up as a child exiting with 127. A name without
    // a slash is looked up on PATH here, skipping empty and relative entries (the system's lookup
    // would take them as the current folder and run whatever lies there).
    std::string program = request.program;
    if (program.find('/') == std::string::npos) {
        const std::optional<std::filesystem::path> found = find_on_search_path(program);
        if (!found) return tl::unexpected(system_error_text(ENOENT));
        program = found->string();
    }
    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return tl::unexpected(system_error_text(rc));

    // Our copies of the write ends must go, or the reads below never see end of file.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    ProcessResult result;
    ChildExit child(pid, own_group);
    // The caller's stop, and the time limit.
    std::function<bool()> stop = request.should_stop;
    bool out_of_time = false;
    if (request.time_limit) {
        const auto deadline = std::chrono::steady_clock::now() + *request.time_limit;
        stop = [&request, deadline, &out_of_time] {
            if (request.should_stop && request.should_stop()) return true;
            out_of_time = std::chrono::steady_clock::now() >= deadline;
            return out_of_time;
        };
    }
    int read_error = 0;
    {
        LineSplitter lines(request.on_stdout_line);
        try {
            read_error = drain(out_pipe.read_end, err_pipe.read_end, child, result, lines, stop);
            if (read_error == 0) lines.finish();
        } catch (...) {
            // The callback threw: close our ends (a child still writing gets EPIPE) and reap it.
            out_pipe.read_end.reset();
            err_pipe.read_end.reset();
            child.wait();
            throw;
        }
    }
    if (read_error == STOP_REQUESTED) {
        if (!child.check()) {  // not reaped yet: the id is still the child's
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);  // in case the group could not be made
        }
        result.stopped = !out_of_time;
        result.timed_out = out_of_time;
        read_error = 0;
    }
    out_pipe.read_end.reset();
    err_pipe.read_end.reset();
    result.exit_code = child.wait();
    if (read_error != 0) return tl::unexpected(system_error_text(read_error));
    return result;
}

void end_running_children() {
    std::lock_guard lock(running_children().mutex);
    for (const auto& [pid, own_group] : running_children().list) {
        if (own_group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}
