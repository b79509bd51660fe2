/*
 * Writes a file by creating a uniquely named temporary beside it, writing and flushing it,
 * renaming it over the target and flushing the folder. Reads a file whole through a retrying read
 * loop. Removes temporaries that a killed writer left behind, recognising them by the name pattern
 * temporary_beside builds.
 */
#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#ifdef _WIN32
#error "atomic_file: Windows implementation missing"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string errno_text(const char* what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// A temporary name no other writer uses: this process's id and a counter of its own writes.
fs::path temporary_beside(const fs::path& path) {
    static std::atomic<unsigned long> counter{0};
    // Combined with the process id, this keeps names unique across the threads of one process.
    const unsigned long n = counter.fetch_add(1);
    std::string name(1, '.');
    name.append(path.filename().string()).append(".tmp.");
    name.append(std::to_string(::getpid())).append(".").append(std::to_string(n));
    return path.parent_path() / name;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure so the loop cannot spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

tl::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // A failure here is left for open to report.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    const fs::path temp = temporary_beside(path);
    // O_EXCL refuses an existing file of that name, including a symbolic link planted there,
    // instead of writing through it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(errno_text("cannot create", temp, errno));
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // errno is saved before close and unlink can change it.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(errno_text("cannot write", temp, err));
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(errno_text("cannot write", temp, err));
    }
    // rename replaces the target in one step when both names are on the same file system, which
    // holds here since the temporary sits beside it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(errno_text("cannot replace", path, err));
    }
    // The rename itself reaches the disk with the folder's entry.
    if (const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

tl::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno_text("cannot open", path, errno));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return tl::unexpected(errno_text("cannot read", path, err));
        }
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return bytes;
}

int sweep_stale_temporaries(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::size_t tmp = name.rfind(".tmp.");
        if (name.empty() || name[0] != '.' || tmp == std::string::npos) continue;
        // ".<name>.tmp.<pid>.<n>": both numbers in digits only.
        const std::string rest = name.substr(tmp + 5);
        const std::size_t dot = rest.find('.');
        // Rejects a missing or empty pid or counter, any character other than digits and dots, and
        // a second dot.
        if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size() ||
            rest.find_first_not_of("0123456789.") != std::string::npos ||
            rest.find('.', dot + 1) != std::string::npos)
            continue;
        std::error_code kind;
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        // kill with signal 0 only probes: ESRCH means no such process, while any other failure,
        // such as EPERM, leaves the writer presumed alive.
        const bool writer_gone = pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
        const auto written = fs::last_write_time(entry.path(), kind);
        // Our own temporaries younger than a day may belong to a write still in progress on
        // another thread.
        if (pid == long(::getpid()) && !(written < day_ago)) continue;  // ours, being written now
        // Age alone makes a file stale only when its write time could be read.
        if (writer_gone || (!kind && written < day_ago)) stale.push_back(entry.path());
    }
    for (const fs::path& path : stale)
        if (fs::remove(path, ec)) ++removed;
    return removed;
}
