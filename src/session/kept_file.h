#pragma once
// Reading one of the program's own files at start-up. Nothing the user had is lost to a damaged
// file: a readable document keeps every entry and field that reads and skips the others; the
// original bytes then stay beside it as "<name>.bad-<date>" (the next save rewrites the file from
// what was read). A file that cannot be read at all, or is larger than any file of ours can be, is
// moved aside under that name and the defaults are used. Each such case gives one notice, for the
// window's status line, and one line on stderr with the details. A missing file is no fault (the
// first run): nothing is said. `what` is the user's word for the file's content ("설정", "곡 기억",
// "예약 목록"). Any thread.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "session/strict_json.h"

// Larger than the program ever writes: the settings are a few hundred bytes, a long reservation
// list some hundred kilobytes, a thousand remembered songs with picked lyrics a few megabytes.
inline constexpr std::uintmax_t KEPT_FILE_LIMIT = 8u << 20;
inline constexpr std::uintmax_t SMALL_KEPT_FILE_LIMIT = 1u << 20;  // settings and the queue

// What reading a kept file found wrong, for the reader to fill in.
enum class KeptFault { none, missing, unreadable, skipped };

// The file's bytes (at most limit of them), or the fault and its description. A file above the
// limit is unreadable without being read.
struct KeptBytes {
    KeptFault fault = KeptFault::none;
    std::string bytes;
    std::string detail;
};
KeptBytes read_kept_bytes(const std::filesystem::path& path, std::uintmax_t limit = KEPT_FILE_LIMIT);

// A free name beside path: "<name>.bad-YYYYMMDD-HHMMSS" in local time, with "-2", "-3", … when that
// is taken.
std::filesystem::path bad_copy_name(const std::filesystem::path& path);

// Keeps the damaged file: moved aside (unreadable) or copied aside (skipped), and the one-line
// notice for the window; also written to stderr with detail. Returns the notice.
std::string keep_damaged_file(const std::filesystem::path& path, const char* what, KeptFault fault,
                              const std::string& bytes, std::size_t skipped, const std::string& detail);

// Parse: (const std::string& bytes, Skipped&) -> tl::expected<T, std::string>. A notice is added to
// notices for every fault but a missing file.
template <class T, class Parse>
std::optional<T> read_kept_file(const std::filesystem::path& path, const char* what, Parse parse,
                                std::vector<std::string>& notices, std::uintmax_t limit = KEPT_FILE_LIMIT) {
    KeptBytes read = read_kept_bytes(path, limit);
    if (read.fault == KeptFault::missing) return std::nullopt;
    if (read.fault == KeptFault::unreadable) {
        notices.push_back(keep_damaged_file(path, what, read.fault, {}, 0, read.detail));
        return std::nullopt;
    }
    Skipped skipped;
    auto parsed = parse(read.bytes, skipped);
    if (!parsed) {
        notices.push_back(keep_damaged_file(path, what, KeptFault::unreadable, {}, 0, parsed.error()));
        return std::nullopt;
    }
    if (skipped.count > 0)
        notices.push_back(
            keep_damaged_file(path, what, KeptFault::skipped, read.bytes, skipped.count, skipped.first));
    return std::optional<T>(std::move(*parsed));
}
