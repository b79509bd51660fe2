#pragma once
// Video search: runs yt-dlp once on the search text (or a pasted link) and reads its
// one-JSON-object-per-line listing. Blocking; runs on a job thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ytdlp/contract.h"

// One video of the result list.
struct YtHit {
    std::string id;
    std::string title;               // "(제목 없음)" when yt-dlp gives none
    std::string channel;             // "channel", else "uploader", else empty
    std::optional<double> duration;  // seconds
    // The page yt-dlp reported ("webpage_url", else "url"); the download asks for it. Empty when
    // yt-dlp gave none, and then the download asks for the video site's watch address of id.
    std::string webpage_url = {};
    // The site's extractor as yt-dlp names it ("Youtube", "Generic", ...); empty when unknown.
    std::string extractor = {};
};

// The hits of a search's standard output (one JSON object per line, bytes as yt-dlp wrote them), in
// order; lines that are not readable hits are skipped.
std::vector<YtHit> yt_hits_from_output(const std::string& output);

// The hits in yt-dlp's order, possibly none. A query starting with "http://" or "https://" is
// passed on unchanged; any other becomes "ytsearch15:" + query.
// Error: the finished one-line message.
tl::expected<std::vector<YtHit>, std::string> search_videos(const YtdlpRun& run, const std::string& query);
// The same with the program alone: no JavaScript runtime, no cancel, no notices.
tl::expected<std::vector<YtHit>, std::string> search_videos(const std::filesystem::path& ytdlp_path,
                                                            const std::string& query);
