#pragma once
// The search for a usable yt-dlp at start-up. Called on the UI thread, once, before the first
// frame.

#include <filesystem>
#include <optional>

// app_data_dir/"yt-dlp" if anything exists there and the folder is the user's own (is_shared_dir),
// else "yt-dlp" beside our own executable if anything exists there; no process is started.
std::optional<std::filesystem::path> installed_ytdlp();

// The first of: installed_ytdlp(); the bare name "yt-dlp" if the presence test passes. Otherwise
// nullopt.
// The presence test waits for the child, so this may take a moment.
std::optional<std::filesystem::path> locate_ytdlp();
