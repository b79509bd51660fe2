#pragma once
// One-click install of yt-dlp from the project's latest release into app_data_dir. The download is
// checked against the release's published SHA-256 before it is ever made executable. Blocking;
// runs on a job thread.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

// Refuses (before any request) when app_data_dir is a folder someone else could change
// (is_shared_dir). Downloads the latest release from the host in TUNEVOX_RELEASES_URL (default
// "https://github.com") and returns the installed path, app_data_dir/"yt-dlp".
// Error: the finished one-line message.
// Thread: any; installs run one at a time within this process (a second waits for the first).
tl::expected<std::filesystem::path, std::string> install_ytdlp();
