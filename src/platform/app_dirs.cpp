#include "platform/app_dirs.h"

#include <system_error>

#include "platform/env_settings.h"

namespace fs = std::filesystem;

fs::path absolute_env_path(const char* name) {
    const std::optional<std::string> value = env_setting(name);
    if (!value) return {};
    fs::path path(*value);
    return path.is_absolute() ? path : fs::path();
}

fs::path data_home() {
    if (fs::path xdg = absolute_env_path("XDG_DATA_HOME"); !xdg.empty()) return xdg;
    if (fs::path home = absolute_env_path("HOME"); !home.empty()) return home / ".local" / "share";
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

std::optional<fs::path> own_executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

fs::path app_data_dir() {
    const fs::path dir = data_home() / "tunevox";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}
