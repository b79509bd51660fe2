#pragma once
// One-click install of yt-dlp from the project's latest release into app_data_dir. The download is
// checked against the release's published SHA-256 before it is ever made executable. Blocking;
// runs on a job thread.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

// The release asset that holds the program for this system.
inline constexpr const char* YTDLP_RELEASE_ASSET = "yt-dlp_linux";

// The lower-case hex SHA-256 listed for asset in a sha256sum-style list ("<hex>  <name>" or
// "<hex> *<name>" per line, "\r\n" allowed), or an empty string when no line names it.
std::string release_checksum_for(const std::string& list, const std::string& asset);

// Downloads the latest release from the host in TUNEVOX_RELEASES_URL (default
// "https://github.com") and returns the installed path, app_data_dir/"yt-dlp".
// Error: the finished one-line message.
// Thread: any; installs run one at a time within this process (a second waits for the first).
tl::expected<std::filesystem::path, std::string> install_ytdlp();
