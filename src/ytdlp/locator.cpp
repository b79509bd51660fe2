#include "ytdlp/locator.h"

#include "base/file_system.h"
#include "platform/app_dirs.h"
#include "ytdlp/contract.h"

namespace fs = std::filesystem;

std::optional<fs::path> locate_ytdlp() {
    if (const fs::path own = app_data_dir() / YTDLP_PROGRAM_NAME; path_exists(own)) return own;
    if (const auto exe_dir = own_executable_dir()) {
        if (const fs::path beside = *exe_dir / YTDLP_PROGRAM_NAME; path_exists(beside)) return beside;
    }
    if (ytdlp_presence_test()) return fs::path(YTDLP_PROGRAM_NAME);
    return std::nullopt;
}
