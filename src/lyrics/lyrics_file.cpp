// Reading a lyrics file chosen or dropped by the user; runs on the UI thread (files are small).

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "lyrics/lyrics.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string system_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

tl::expected<Lyrics, std::string> read_lyrics_file(const std::filesystem::path& path) {
    static const std::string PREFIX = "가사 파일을 열 수 없어요: ";
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return tl::unexpected(PREFIX + system_error_text(errno != 0 ? errno : ENOENT));
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
        if (got < sizeof buffer) break;
    }
    // A folder opens on some systems and fails only here, with EISDIR.
    if (std::ferror(file.get())) return tl::unexpected(PREFIX + system_error_text(errno != 0 ? errno : EIO));
    return parse_lyrics(decode_lyrics_bytes(bytes));
}
