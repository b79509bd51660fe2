#pragma once
// Reading a file the user named (a dropped or chosen lyrics file, the lyrics beside a song) without
// ever blocking on it: a named pipe or a device that merely carries a file's name is refused rather
// than read. Any thread; blocking only on the disk.

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

struct FileHead {
    std::string bytes;       // the file's first bytes, at most the limit asked for
    bool truncated = false;  // the file holds more than that
};

// At most max_bytes of the regular file at path (symbolic links followed). Error: the system's
// description of the failure, or "일반 파일이 아니에요" for a pipe, device or socket.
tl::expected<FileHead, std::string> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);
