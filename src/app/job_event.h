#pragma once
// JobEvent: the one message a finished background job sends to the UI thread.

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
};
struct Failed {
    std::string message;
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
// The last take, decoded for "들어보기".
struct TakeLoaded {
    std::shared_ptr<const DecodedTrack> track;
};
// The take could not be read for "들어보기", or its folder could not be shown.
struct TakeFailed {
    std::string message;
};
}  // namespace job

using JobEvent =
    std::variant<job::TrackLoaded, job::Failed, job::SearchResults, job::YtDlpReady, job::LyricsHits,
                 job::LyricsFailed, job::DownloadProgress, job::TakeLoaded, job::TakeFailed>;
