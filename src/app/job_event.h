#pragma once
// JobEvent: the one message a finished background job sends to the UI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "decode/decoded_track.h"
#include "lyrics/lyrics_search.h"
#include "ytdlp/search.h"

namespace job {
struct TrackLoaded {
    std::shared_ptr<const DecodedTrack> track;
    std::string title;
    // The song's key in the per-song memory (empty: not remembered) and, for a song the reservation
    // queue started, its entry id (0 otherwise).
    std::string memory_key{};
    std::uint64_t queue_entry = 0;
};
struct Failed {
    std::string message;
    std::uint64_t queue_entry = 0;  // the queue's song that could not be loaded, or 0
};
struct SearchResults {
    std::vector<YtHit> hits;
};
struct YtDlpReady {
    std::filesystem::path path;
};
struct LyricsHits {
    std::vector<LrcHit> hits;
    bool automatic = false;
};
struct LyricsFailed {
    std::string message;
};
// Not a finished job: the running download's progress in percent, shown after the busy text.
struct DownloadProgress {
    int percent = 0;
};
// Reservation queue: the background download of a reserved video (progress, then exactly one of
// downloaded or failed), and the lyrics looked up ahead for a reserved song.
struct QueueDownloadProgress {
    std::uint64_t entry = 0;
    int percent = 0;
};
struct QueueDownloaded {
    std::uint64_t entry = 0;
    std::filesystem::path file;
};
struct QueueDownloadFailed {
    std::uint64_t entry = 0;
    std::string message;
};
struct QueueLyrics {
    std::uint64_t entry = 0;
    std::vector<LrcHit> hits;
    bool answered = false;  // false: the search failed, nothing was learnt
};
}  // namespace job

using JobEvent =
    std::variant<job::TrackLoaded, job::Failed, job::SearchResults, job::YtDlpReady, job::LyricsHits,
                 job::LyricsFailed, job::DownloadProgress, job::QueueDownloadProgress, job::QueueDownloaded,
                 job::QueueDownloadFailed, job::QueueLyrics>;
