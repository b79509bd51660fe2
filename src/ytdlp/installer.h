#pragma once
// One-click install of yt-dlp from the project's latest release into app_data_dir. The download is
// checked against the release's published SHA-256 before it is ever made executable. Blocking;
// runs on a job thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

// What the caller may do to a running install: follow its download and stop it.
struct InstallControl {
    // Set by another thread to stop the install; may be null. A stopped install leaves no file
    // behind and ends with YTDLP_CANCELLED.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // Called on the installing thread with the download's progress, 0..100, when its size is known.
    std::function<void(int)> on_percent;
};

// The lower-case hex SHA-256 listed for asset in a sha256sum-style list ("<hex>  <name>" or
// "<hex> *<name>" per line, "\r\n" allowed), or an empty string when no line names it.
std::string release_checksum_for(const std::string& list, const std::string& asset);

// Refuses (before any request) when app_data_dir is a folder someone else could change
// (is_shared_dir). Downloads the latest release from the host in TUNEVOX_RELEASES_URL (default
// "https://github.com") and returns the installed path, app_data_dir/"yt-dlp".
// Error: the finished one-line message.
// Thread: any; installs run one at a time within this process (a second waits for the first).
tl::expected<std::filesystem::path, std::string> install_ytdlp(const InstallControl& control = {});

// Downloads deno's latest release archive from the host in TUNEVOX_DENO_RELEASES_URL (default
// "https://github.com"), checks it against the release's ".sha256sum" file before opening it,
// unpacks the program and moves it into place as app_data_dir/"deno". Any failure leaves nothing
// behind and an existing deno untouched.
// Error: the finished one-line message ("deno 다운로드 실패: ..."), or YTDLP_CANCELLED.
// Thread: any; one at a time within this process.
tl::expected<std::filesystem::path, std::string> install_deno(const InstallControl& control = {});

// Removes what a killed program left of its downloads (the process ended during an install or a
// video download, so no clean-up ran): the install's temporary files in app_data_dir and the
// ".download-*" work folders in the audio cache, when nothing in them changed for older_than (a
// running download writes all the time; a stalled one is ended by its stall limit long before).
// Returns how many it removed. Thread: any; skips the install files while an install runs here.
int sweep_stale_downloads(std::chrono::seconds older_than = std::chrono::minutes(10));
