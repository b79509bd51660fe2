#include "ytdlp/locator.h"

#include <system_error>

#include "platform/app_dirs.h"
#include "ytdlp/contract.h"

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> locate_ytdlp() {
    if (const fs::path own = app_data_dir() / YTDLP_PROGRAM_NAME; exists_at(own)) return own;
    if (const auto exe_dir = own_executable_dir()) {
        if (const fs::path beside = *exe_dir / YTDLP_PROGRAM_NAME; exists_at(beside)) return beside;
    }
    if (ytdlp_presence_test()) return fs::path(YTDLP_PROGRAM_NAME);
    return std::nullopt;
}
