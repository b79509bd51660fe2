#pragma once
// Audio download into the per-user cache: one .m4a file per video id, fetched by yt-dlp only when
// it is not there yet. Blocking; runs on a job thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "ytdlp/contract.h"
#include "ytdlp/search.h"

// The cache file of a YouTube video: app_data_dir/"cache"/<id>.m4a, where every character of the id
// other than ASCII letters, digits, "-" and "_" becomes "_", so the file always stays inside the
// folder.
std::filesystem::path cache_file_path(const std::string& id);
// The cache file of a hit: as above for YouTube (and for a hit whose site is unknown); for any other
// site "<extractor>.<id>.m4a", both parts cleaned the same way and the extractor in lower case. The
// dot never occurs in a YouTube name, so two sites' ids never share a file.
std::filesystem::path cache_file_path(const YtHit& hit);

// The page the download asks yt-dlp for: the hit's own page address when it is an http(s) address,
// else the video site's watch address of its id (host from TUNEVOX_VIDEO_URL).
std::string download_address(const YtHit& hit);

// Returns the cache file of the hit, downloading it first when nothing is there. yt-dlp writes into
// a private folder inside the cache that is removed afterwards, so a failed, stalled or cancelled
// download leaves nothing behind; only a finished file is moved into place. on_percent, when set,
// is called on this thread with the download progress (0..100) while yt-dlp runs.
// Error: the finished one-line message, or YTDLP_CANCELLED.
// Thread: any. Two calls for the same cache file never run yt-dlp at once: the later one waits for
// the earlier and then finds the file in the cache (or downloads it itself if the first failed).
tl::expected<std::filesystem::path, std::string> download_audio(
    const YtdlpRun& run, const YtHit& hit, const std::function<void(int)>& on_percent = {},
    std::chrono::milliseconds stall_limit = DOWNLOAD_STALL_LIMIT);
// The same for a YouTube id with the program alone, the cancel flag (may be null) and an overall
// time limit (nothing: none).
tl::expected<std::filesystem::path, std::string> download_audio(
    const std::filesystem::path& ytdlp_path, const std::string& id,
    const std::function<void(int)>& on_percent = {},
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
