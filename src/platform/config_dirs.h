#pragma once
// The per-user folders for what the program keeps between runs: settings and the per-song memory
// in the config folder, the reservation queue in the state folder. Any thread; nothing is created
// here (the writer creates the folder when it first writes).

#include <filesystem>

// "$XDG_CONFIG_HOME/tunevox", else "~/.config/tunevox", else the temporary folder + "tunevox-config".
std::filesystem::path app_config_dir();

// "$XDG_STATE_HOME/tunevox", else "~/.local/state/tunevox", else the temporary folder + "tunevox-state".
std::filesystem::path app_state_dir();
