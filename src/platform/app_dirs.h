#pragma once
// The per-user program folder and the other folders the program finds through the environment or
// the operating system. Any thread.

#include <filesystem>
#include <optional>

// "$XDG_DATA_HOME/tunevox", else "~/.local/share/tunevox", else the temporary folder + "tunevox".
// Creates the folder and its parents first; a failure to create it is ignored (later file
// operations report it).
std::filesystem::path app_data_dir();

// True when path is a folder that a user other than the one running the program could change:
// its owner is someone else, its group or everyone else may write to it, or it is reached through
// a symbolic link that someone else owns. Programs found in such a folder are not run and nothing
// is installed into it (with HOME and XDG_DATA_HOME unset, app_data_dir lies in the shared
// temporary folder, where anyone could have made "tunevox" first). False when path is no folder.
bool is_shared_dir(const std::filesystem::path& path);

// "$XDG_DATA_HOME", else "$HOME/.local/share", else the temporary folder ("/tmp" when even that
// cannot be determined).
std::filesystem::path data_home();

// An environment variable holding an absolute path, or an empty path. A relative value is
// ignored, as the XDG base directory rules ask.
std::filesystem::path absolute_env_path(const char* name);

// The folder that holds the running program's executable, or nullopt when it cannot be determined.
std::optional<std::filesystem::path> own_executable_dir();
