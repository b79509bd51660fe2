/*
 * Finds the per-user data folder from XDG_DATA_HOME, HOME or the temporary folder, and creates it.
 * Also locates the running executable through /proc, and judges whether a folder could be changed
 * by another user.
 */
#include "platform/app_dirs.h"

#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/env_settings.h"

namespace fs = std::filesystem;

fs::path absolute_env_path(const char* name) {
    const std::optional<std::string> value = env_setting(name);
    if (!value) return {};
    fs::path path(*value);
    // A relative value counts as unset, so the caller falls through to its next choice.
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
    fs::create_directories(dir.parent_path(), ignored);
    // Our own folder is writable by us alone whatever the umask, so is_shared_dir never refuses it.
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

bool is_shared_dir(const fs::path& path) {
    struct stat link {};
    struct stat folder {};
    // lstat sees a symbolic link itself and stat the folder it leads to; if either fails, the path
    // is judged not shared.
    if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &folder) != 0) return false;
    if (!S_ISDIR(folder.st_mode)) return false;
    const uid_t me = ::geteuid();
    if (S_ISLNK(link.st_mode) && link.st_uid != me) return true;
    return folder.st_uid != me || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}
