/*
 * Reads at most max_bytes from a path without ever waiting on a pipe or device. It opens the path
 * non-blocking, then checks through fstat on that same descriptor that it is a regular file, and
 * reads into a buffer that grows in steps. Fd closes the descriptor on every return path.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

std::string system_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Owns one descriptor and closes it when destroyed; copying is deleted so it is closed exactly
// once.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

tl::expected<FileHead, std::string> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return tl::unexpected(system_error_text(errno));
    struct stat info {};
    // fstat on the open descriptor, not on the path, so the type check applies to the very file
    // being read.
    if (::fstat(fd.get(), &info) != 0) return tl::unexpected(system_error_text(errno));
    if (S_ISDIR(info.st_mode)) return tl::unexpected(system_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return tl::unexpected(std::string("일반 파일이 아니에요"));

    FileHead head;
    const std::size_t want = max_bytes;
    // One byte more than asked for tells whether the file goes on.
    head.bytes.resize(
        std::min<std::size_t>(want + 1, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1));
    std::size_t got = 0;
    for (;;) {
        // A full buffer past want means the extra byte arrived, so stop. Otherwise grow by 64 KiB,
        // capped at want + 1, for a file that grew since fstat. Example: max_bytes 10 and a
        // 100-byte file give an 11-byte buffer, got 11, truncated, 10 bytes kept.
        if (got == head.bytes.size()) {
            if (got > want) break;
            head.bytes.resize(std::min(want + 1, got + 64 * 1024));
        }
        const ssize_t n = ::read(fd.get(), head.bytes.data() + got, head.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(system_error_text(errno));
        }
        // End of file; an empty file reads 0 bytes into its 1-byte buffer and returns empty, not
        // truncated.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.truncated = got > want;
    head.bytes.resize(std::min(got, want));
    return head;
}
