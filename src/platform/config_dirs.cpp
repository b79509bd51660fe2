/*
 * Picks the per-user config or state folder: the XDG variable's path, else HOME plus a fixed
 * subfolder, else the temporary folder, creating nothing.
 */
#include "platform/config_dirs.h"

#include <system_error>

#include "platform/app_dirs.h"

namespace fs = std::filesystem;

namespace {

fs::path xdg_dir(const char* variable, const fs::path& under_home, const char* temp_name) {
    if (fs::path xdg = absolute_env_path(variable); !xdg.empty()) return xdg / "tunevox";
    if (fs::path home = absolute_env_path("HOME"); !home.empty()) return home / under_home / "tunevox";
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // If even the temporary folder is unknown, /tmp is used; each fallback has its own name, so
    // config and state stay apart.
    return (ec ? fs::path("/tmp") : temp) / temp_name;
}

}  // namespace

fs::path app_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config", "tunevox-config");
}

fs::path app_state_dir() {
    return xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state", "tunevox-state");
}
