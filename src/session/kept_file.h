#pragma once
// Reading one of the program's own files at start-up. A file that is not there (the first start)
// gives nothing, silently; an unreadable or damaged one gives nothing and one line on stderr naming
// the file and why; `what` is the user's word for the file's
// content ("설정", "곡 기억", "예약 목록"). UI thread, before the first frame.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"

template <class T, class Parse>
std::optional<T> read_kept_file(const std::filesystem::path& path, const char* what, Parse parse) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    auto bytes = read_whole_file(path);
    if (!bytes) {
        std::fprintf(stderr, "tunevox: %s: 기본값으로 시작해요 (%s)\n", what, bytes.error().c_str());
        return std::nullopt;
    }
    auto parsed = parse(*bytes);
    if (!parsed) {
        std::fprintf(stderr, "tunevox: %s: 기본값으로 시작해요 (%s: %s)\n", what, path.string().c_str(),
                     parsed.error().c_str());
        return std::nullopt;
    }
    return std::optional<T>(std::move(*parsed));
}
