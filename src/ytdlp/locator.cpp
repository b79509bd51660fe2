#include "ytdlp/locator.h"

#include <cstdlib>
#include <system_error>

#include "ytdlp/contract.h"

namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path, or an empty path. A relative value is
// ignored, as the XDG base directory rules ask.
fs::path absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return {};
    fs::path path(value);
    return path.is_absolute() ? path : fs::path();
}

fs::path data_home() {
    if (fs::path xdg = absolute_env_path("XDG_DATA_HOME"); !xdg.empty()) return xdg;
    if (fs::path home = absolute_env_path("HOME"); !home.empty()) return home / ".local" / "share";
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// FIXME: Linux only; the executable's own path belongs behind the platform layer once Windows
// comes.
std::optional<fs::path> own_executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

fs::path app_data_dir() {
    const fs::path dir = data_home() / "tunevox";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

std::optional<fs::path> installed_ytdlp() {
    if (const fs::path own = app_data_dir() / YTDLP_PROGRAM_NAME; exists_at(own)) return own;
    if (const auto exe_dir = own_executable_dir()) {
        if (const fs::path beside = *exe_dir / YTDLP_PROGRAM_NAME; exists_at(beside)) return beside;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_ytdlp() {
    if (auto installed = installed_ytdlp()) return installed;
    if (ytdlp_presence_test()) return fs::path(YTDLP_PROGRAM_NAME);
    return std::nullopt;
}
