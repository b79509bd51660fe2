/*
 * Finds the music folder by trying, in order: an absolute XDG_MUSIC_DIR in the environment, then
 * the XDG_MUSIC_DIR line of user-dirs.dirs in the config folder, then ~/Music, then the home
 * folder itself. home_dir supplies both the default config path and the folder that
 * user_dirs_entry substitutes for "$HOME". user_dirs_entry reads the file's shell-like lines
 * itself and runs no shell.
 */
#include "platform/music_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/env_settings.h"

namespace {

std::optional<std::filesystem::path> home_dir() {
    // Only an absolute HOME is taken. Otherwise the account's entry in the password database gives
    // the folder, and it too must be absolute.
    if (auto home = env_setting("HOME"); home && home->front() == '/') return std::filesystem::path(*home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_dirs_entry(const std::string& text, const std::string& key,
                                                     const std::filesystem::path& home) {
    std::istringstream in(text);
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;
        // Whitespace is allowed before the key but not between the key and '='. So "XDG_MUSIC_DIR
        // =" is skipped, and a longer key that merely starts with this one ("XDG_MUSIC_DIRX=")
        // fails the '=' test below.
        if (line.compare(i, key.size(), key) != 0) continue;
        i += key.size();
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        // The value is one double-quoted string: "$HOME/…" or an absolute path; \ escapes a character.
        if (i >= line.size() || line[i] != '"') continue;
        std::string value;
        bool closed = false;
        for (++i; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        // A NUL byte would cut the path short wherever it reaches the system: malformed.
        if (!closed || value.find('\0') != std::string::npos) continue;
        // Example with home /home/a: "$HOME/Music" leaves rest "Music" and gives /home/a/Music,
        // while "$HOME" alone gives /home/a. "$HOMEX" is neither expanded nor absolute, so that
        // line is ignored.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
            found = rest.empty() ? home : home / rest;
        } else if (!value.empty() && value.front() == '/') {
            found = std::filesystem::path(value);
        }
        // A later line wins, as when the shell reads the file.
    }
    return found;
}

std::optional<std::filesystem::path> music_dir() {
    // The environment first, as the desktop's own tools read it; then user-dirs.dirs.
    if (auto music = env_setting("XDG_MUSIC_DIR"); music && music->front() == '/')
        return std::filesystem::path(*music);
    const std::optional<std::filesystem::path> home = home_dir();
    std::filesystem::path config;
    if (auto xdg = env_setting("XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
        config = *xdg;
    else if (home)
        config = *home / ".config";
    if (!config.empty() && home) {
        std::ifstream file(config / "user-dirs.dirs");
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (auto entry = user_dirs_entry(text.str(), "XDG_MUSIC_DIR", *home)) return entry;
        }
    }
    if (!home) return std::nullopt;
    std::error_code ec;
    // The error_code keeps a permission or lookup failure from throwing; such a failure counts as
    // no Music folder.
    if (std::filesystem::is_directory(*home / "Music", ec)) return *home / "Music";
    return home;
}
