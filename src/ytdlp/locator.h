#pragma once
// The per-user program folder and the search for a usable yt-dlp at start-up. Called on the UI
// thread (locate_ytdlp, once, before the first frame) and on job threads (app_data_dir).

#include <filesystem>
#include <optional>

// "$XDG_DATA_HOME/tunevox", else "~/.local/share/tunevox", else the temporary folder + "tunevox".
// Creates the folder and its parents first; a failure to create it is ignored (later file
// operations report it).
std::filesystem::path app_data_dir();

// app_data_dir/"yt-dlp" if anything exists there, else "yt-dlp" beside our own executable if anything
// exists there; no process is started.
std::optional<std::filesystem::path> installed_ytdlp();

// The first of: app_data_dir/"yt-dlp" if anything exists there; "yt-dlp" beside our own executable
// if anything exists there; the bare name "yt-dlp" if the presence test passes. Otherwise nullopt.
// The presence test waits for the child, so this may take a moment.
std::optional<std::filesystem::path> locate_ytdlp();
