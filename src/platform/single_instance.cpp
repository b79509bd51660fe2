/*
 * Keeps one running instance per key. claim takes a non-blocking flock on a lock file named for
 * the key; the holder also binds a Unix socket. Callers check first(): the holder calls serve,
 * whose thread accepts connections, stores their paths in handed_ under mutex_ and calls
 * on_handed_. take_handed drains those paths. Any other start calls hand_over, which sends HELLO
 * and NUL-ended paths, half-closes, and expects "ok\n".
 */
#include "platform/single_instance.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/app_dirs.h"

namespace fs = std::filesystem;

namespace {

// The hand-over: this line, then the paths, each ended by a NUL byte. The first answers "ok\n".
constexpr char HELLO[] = "tunevox-open 1\n";
// A message past this size stops the read loop before end of stream, so it counts as incomplete
// and is dropped whole.
constexpr std::size_t MAX_MESSAGE = 1 << 20;  // a few thousand paths; more is not a real start
constexpr std::size_t MAX_PATHS = 4096;
constexpr int CLIENT_TIMEOUT_MS = 2000;  // one connection may hold the server this long at most

// FNV-1a, 64 bits: the same name for the same key in every build.
std::string key_name(const std::string& key) {
    // Hashing turns a memory folder of any length into a name of 16 hex digits (zero-padded by
    // %016llx), which keeps the socket path short.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Refuses a path that, with its NUL, would not fit sun_path, rather than binding or connecting to
// a cut-off address.
bool fill_address(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is recomputed each round so EINTR never stretches the deadline; under one
    // millisecond left counts as expired.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE; a zero-byte send also
// counts as failure.
bool send_all(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

}  // namespace

fs::path SingleInstance::default_folder() {
    if (fs::path runtime = absolute_env_path("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / "tunevox";
    return fs::path("/tmp") / ("tunevox-" + std::to_string(::getuid()));
}

// Three outcomes: nullptr, a holder with listen_fd_ set, or a non-holder keeping only lock_fd_ and
// socket_path_ for hand_over. mkdir's result is ignored because is_shared_dir decides. O_NOFOLLOW
// refuses a lock file that is a symbolic link.
std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& folder, const std::string& key) {
    ::mkdir(folder.c_str(), 0700);  // an existing one is checked below
    if (is_shared_dir(folder)) return nullptr;
    std::unique_ptr<SingleInstance> self(new SingleInstance);
    const std::string name = key_name(key);
    self->lock_fd_ =
        ::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) return nullptr;
    self->socket_path_ = folder / (name + ".sock");
    if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return nullptr;
        return self;  // another instance holds it
    }
    // Ours: a socket left by a program that was killed goes first.
    sockaddr_un address;
    // The address is checked before unlinking, so an unusable path removes nothing.
    if (!fill_address(self->socket_path_, address)) return nullptr;
    ::unlink(self->socket_path_.c_str());
    // A non-blocking listener lets accept4 in run fail and loop instead of hanging when a
    // connection vanished after poll.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    self->listen_fd_ = fd;
    return self;
}

// Order matters: wake the thread through the pipe and join it before closing the fds it polls.
// Remove the socket while the lock is still held, and release the lock last.
SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        const char stop = 1;
        if (::write(wake_pipe_[1], &stop, 1) < 0) {
            // The thread also ends on its own poll timeout's next round; the pipe is never full here.
        }
        thread_.join();
    }
    for (int fd : wake_pipe_)
        if (fd >= 0) ::close(fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());  // still under the lock: no later instance's socket
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

// Relative paths are resolved against this process's working folder and sent as given when that
// fails. One deadline bounds connecting, sending and the answer together.
tl::expected<void, std::string> SingleInstance::hand_over(const std::vector<std::string>& paths,
                                                          std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string message = HELLO;
    for (const std::string& path : paths) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        message += ec ? path : absolute.string();
        message.push_back('\0');
    }
    sockaddr_un address;
    if (!fill_address(socket_path_, address))
        return tl::unexpected(std::string("이미 열린 튠복스 창에 연결할 수 없어요"));
    // The first instance may be starting right now (lock taken, socket not yet listening).
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return tl::unexpected(std::string("이미 열린 튠복스 창에 연결할 수 없어요"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            std::string answer;
            bool sent = send_all(fd, message, deadline);
            // The half-close ends the message: the server counts it complete only on end of
            // stream.
            if (sent) ::shutdown(fd, SHUT_WR);
            // Reads stop at three bytes; only exactly "ok\n" counts as success, so a short or
            // different answer is an error.
            while (sent && answer.size() < 3 && wait_ready(fd, POLLIN, deadline)) {
                char buffer[8];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) break;
                answer.append(buffer, std::size_t(n));
            }
            ::close(fd);
            if (answer == "ok\n") return {};
            return tl::unexpected(std::string("이미 열린 튠복스 창이 응답하지 않아요"));
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return tl::unexpected(std::string("이미 열린 튠복스 창이 응답하지 않아요"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::serve(std::function<void()> on_handed) {
    // Does nothing for a non-holder or a second call; if the pipe cannot be made, no thread starts
    // and nothing is served.
    if (!first() || thread_.joinable()) return;
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    on_handed_ = std::move(on_handed);
    thread_ = std::thread([this] { run(); });
}

std::optional<std::vector<std::string>> SingleInstance::take_handed() {
    std::lock_guard lock(mutex_);
    // Resetting to nullopt delivers each batch once and keeps "no request" apart from an empty
    // request.
    return std::exchange(handed_, std::nullopt);
}

// The server thread: one connection at a time, each bounded in time and size. Only the same user
// may hand over (the folder is private as well).
void SingleInstance::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so shutdown wins even when a connection is waiting.
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        // Connections from another user are closed unread.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLIENT_TIMEOUT_MS);
        std::string message;
        bool complete = false;
        // Only end of stream sets complete. A client that never half-closes holds the server up to
        // CLIENT_TIMEOUT_MS and is then dropped.
        while (message.size() <= MAX_MESSAGE && wait_ready(fd, POLLIN, deadline)) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) break;
            if (n == 0) {
                complete = true;
                break;
            }
            message.append(buffer, std::size_t(n));
        }
        // sizeof counts the array's own NUL, which the message does not carry.
        const std::size_t hello = sizeof HELLO - 1;
        if (!complete || message.compare(0, hello, HELLO) != 0) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> paths;
        // Empty entries are skipped, a tail without a closing NUL is dropped, and at most
        // MAX_PATHS are kept.
        for (std::size_t at = hello; at < message.size() && paths.size() < MAX_PATHS;) {
            const std::size_t end = message.find('\0', at);
            if (end == std::string::npos) break;
            if (end > at) paths.push_back(message.substr(at, end - at));
            at = end + 1;
        }
        {
            std::lock_guard lock(mutex_);
            // Emplaced even with no paths, so a start without files still registers as a request.
            if (!handed_) handed_.emplace();
            handed_->insert(handed_->end(), paths.begin(), paths.end());
        }
        // "ok" goes out only after the paths are stored; on_handed_ runs outside the lock, after
        // the reply.
        send_all(fd, "ok\n", deadline);
        ::close(fd);
        if (on_handed_) on_handed_();
    }
}
