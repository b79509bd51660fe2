// decode_file on any bytes. The first byte picks the file name's extension (the decoder's probe
// hint); the rest is the file. Whatever the bytes, the result is a track or a one-line message, and
// while it decodes the process opens no socket and no file but the input: this program's own open,
// openat and socket stand in front of the C library's (for FFmpeg too), check, and pass the call on.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "decode/decode_file.h"
#include "fuzz_check.h"

namespace {

const char* const EXTENSIONS[] = {"", ".wav", ".mp3", ".flac", ".ogg", ".m4a", ".au", ".aac"};

// A folder of this run's own; never destroyed, so the clean-up at exit can still name it.
const std::filesystem::path& folder() {
    static const auto* dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tunevox-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        FUZZ_CHECK(made != nullptr);
        return new std::filesystem::path(made);
    }();
    return *dir;
}

struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder(), ignored);
    }
} remove_folder_at_exit;

// The input's path while decode_file runs, else null.
std::atomic<const char*> g_decoding{nullptr};

void check_open(const char* path) {
    const char* input = g_decoding.load();
    if (!input) return;
    if (!path || std::strcmp(path, input) != 0) {
        std::fprintf(stderr, "decode_file opened %s\n", path ? path : "(null)");
        FUZZ_CHECK(!"decode_file opened a file other than its input");
    }
}

int system_openat(int dir, const char* path, int flags, va_list args) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(args, unsigned)) : 0;
    check_open(path);
    return int(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = system_openat(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = system_openat(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = system_openat(dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = system_openat(dir, path, flags, args);
    va_end(args);
    return fd;
}

int socket(int domain, int type, int protocol) {
    FUZZ_CHECK(g_decoding.load() == nullptr && "decode_file opened a socket");
    return int(::syscall(SYS_socket, domain, type, protocol));
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto path = folder() / (std::string("input") + EXTENSIONS[data[0] % std::size(EXTENSIONS)]);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data + 1, 1, size - 1, file) == size - 1);
    FUZZ_CHECK(std::fclose(file) == 0);

    // The memory limit stays below the run's own (-rss_limit_mb, -malloc_limit_mb): a long song is
    // a failure message here, not an out-of-memory report.
    DecodeLimits limits;
    limits.max_track_bytes = std::size_t(1) << 30;
    g_decoding = path.c_str();
    auto track = decode_file(path, limits);
    g_decoding = nullptr;
    if (track) {
        FUZZ_CHECK(track->left.size() == track->right.size());
        FUZZ_CHECK(track->sample_rate > 0);
        for (size_t i = 0; i < track->left.size(); ++i) {
            FUZZ_CHECK(std::isfinite(track->left[i]) && std::isfinite(track->right[i]));
        }
    } else {
        FUZZ_CHECK(!track.error().empty());
        FUZZ_CHECK(track.error().find('\n') == std::string::npos);
    }
    std::filesystem::remove(path);
    return 0;
}
