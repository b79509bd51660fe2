#pragma once
// The user's music folder, where the recorder keeps its takes: XDG_MUSIC_DIR as the desktop's
// user-dirs.dirs names it ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), else
// ~/Music when it exists, else the home folder. Any thread; reads the environment and one file.

#include <filesystem>
#include <optional>
#include <string>

// Absent only when not even a home folder is known.
std::optional<std::filesystem::path> music_dir();

// The value user-dirs.dirs gives for key (e.g. "XDG_MUSIC_DIR") in its text, with "$HOME" expanded;
// absent when the key is missing or the line is malformed.
std::optional<std::filesystem::path> user_dirs_entry(const std::string& text, const std::string& key,
                                                     const std::filesystem::path& home);
