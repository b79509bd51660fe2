#include "ytdlp/locator.h"

#include "base/file_system.h"
#include "platform/app_dirs.h"
#include "ytdlp/contract.h"

namespace fs = std::filesystem;

std::optional<fs::path> installed_ytdlp() {
    // A copy in a data folder that someone else could have written is never run.
    if (const fs::path dir = app_data_dir(); !is_shared_dir(dir)) {
        if (const fs::path own = dir / YTDLP_PROGRAM_NAME; path_exists(own)) return own;
    }
    if (const auto exe_dir = own_executable_dir()) {
        if (const fs::path beside = *exe_dir / YTDLP_PROGRAM_NAME; path_exists(beside)) return beside;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_ytdlp() {
    if (auto installed = installed_ytdlp()) return installed;
    if (ytdlp_presence_test()) return fs::path(YTDLP_PROGRAM_NAME);
    return std::nullopt;
}
