/*
 * Reads a kept file under a byte limit and sets aside a damaged one. read_kept_bytes sorts
 * failures into missing (no file, or a non-directory in the path) and unreadable, clearing any
 * partial bytes. bad_copy_name finds an unused sibling name stamped with the local time, and
 * keep_damaged_file uses that name to copy or move the file aside and builds the notice that it
 * both prints and returns.
 */
#include "session/kept_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"

namespace fs = std::filesystem;

KeptBytes read_kept_bytes(const fs::path& path, std::uintmax_t limit) {
    KeptBytes out;
    auto fail = [&](KeptFault fault, std::string detail) {
        out.fault = fault;
        out.detail = std::move(detail);
        out.bytes.clear();
        return std::move(out);
    };
    // Non-blocking, so a pipe put in the file's place cannot hold the start; only a regular file is
    // read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        return fail(err == ENOENT || err == ENOTDIR ? KeptFault::missing : KeptFault::unreadable,
                    "cannot open " + path.string() + ": " + std::strerror(err));
    }
    // fstat checks the file behind fd rather than the path, so directories, pipes and devices are
    // refused as not regular.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(KeptFault::unreadable, path.string() + " is not a regular file");
    }
    // Checked before any read, so an oversized file is refused without loading it.
    if (std::uintmax_t(st.st_size) > limit) {
        ::close(fd);
        return fail(KeptFault::unreadable,
                    path.string() + " is larger than " + std::to_string(limit) + " bytes");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error ends the read with an
        // unreadable fault.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(KeptFault::unreadable, "cannot read " + path.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        out.bytes.append(buffer, std::size_t(n));
        if (out.bytes.size() > limit) {  // grew while being read
            ::close(fd);
            return fail(KeptFault::unreadable,
                        path.string() + " is larger than " + std::to_string(limit) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

fs::path bad_copy_name(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.filename().string() + ".bad-" + date;
    // Probes base, then base-2, base-3 and so on; lstat counts a dangling symlink as taken, and an
    // lstat error other than ENOENT also moves on to the next number.
    for (int n = 1;; ++n) {
        fs::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
        if (n > 1000) return candidate;  // never in practice; the write below then fails plainly
    }
}

std::string keep_damaged_file(const fs::path& path, const char* what, KeptFault fault,
                              const std::string& bytes, std::size_t skipped, const std::string& detail) {
    const fs::path aside = bad_copy_name(path);
    std::string kept;
    // For skipped entries the bytes as read are written to the new name and the file itself stays,
    // since a later save replaces it with the parsed content; an unreadable file is renamed
    // instead, so the next start finds it missing and uses defaults.
    if (fault == KeptFault::skipped) {
        // The file stays in place for the next start until a save rewrites it from what was read.
        if (auto written = write_file_atomically(aside, bytes); written)
            kept = "원래 파일은 따로 두었어요: " + aside.filename().string();
        else
            kept = "원래 파일을 따로 두지 못했어요: " + written.error();
    } else if (::rename(path.c_str(), aside.c_str()) == 0) {
        kept = "원래 파일은 옮겨 두었어요: " + aside.filename().string();
    } else {
        kept = std::string("원래 파일을 옮기지 못했어요: ") + std::strerror(errno);
    }
    std::string notice = std::string(what) + ": ";
    if (fault == KeptFault::skipped)
        notice += "읽을 수 없는 항목 " + std::to_string(skipped) + "개를 건너뛰었어요";
    else
        notice += "파일을 읽을 수 없어서 기본값으로 시작해요";
    notice += " (" + kept + ")";
    std::fprintf(stderr, "tunevox: %s: %s\n", notice.c_str(), detail.c_str());
    return notice;
}
