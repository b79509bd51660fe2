#pragma once
// Audio download into the per-user cache: one .m4a file per video id, fetched by yt-dlp only when
// it is not there yet. Blocking; runs on a job thread.

#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

// The cache file of a video: app_data_dir/"cache"/<id>.m4a, where every character of the id other
// than ASCII letters, digits, "-" and "_" becomes "_", so the file always stays inside the folder.
std::filesystem::path cache_file_path(const std::string& id);

// Returns the cache file of the video, downloading it first when nothing is there. on_percent, when
// set, is called on this thread with the download progress (0..100) while yt-dlp runs.
// Error: the finished one-line message.
// Thread: any. Two calls for the same cache file never run yt-dlp at once: the later one waits for
// the earlier and then finds the file in the cache (or downloads it itself if the first failed).
tl::expected<std::filesystem::path, std::string> download_audio(
    const std::filesystem::path& ytdlp_path, const std::string& id,
    const std::function<void(int)>& on_percent = {});
