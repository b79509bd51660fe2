#pragma once
// JobEvent: the one message a finished background job sends to the UI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "decode/decoded_track.h"
#include "library/song_library.h"
#include "lyrics/lyrics_search.h"
#include "session/program_settings.h"
#include "session/song_memory.h"
#include "session/song_queue.h"
#include "ytdlp/contract.h"
#include "ytdlp/search.h"
#include "ytdlp/tool_check.h"

namespace job {
struct TrackLoaded {
    std::shared_ptr<const DecodedTrack> track;
    std::string title;
    // The lyrics file found beside the song when its load started, if any.
    std::optional<std::filesystem::path> lyrics_path;
    // Which track load this is (App::load_serial when it started); an older one than the track
    // already shown is dropped.
    std::uint64_t load = 0;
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
    std::uint64_t search = 0;  // App::lyrics_search_serial when the search started
};
struct LyricsFailed {
    std::string message;
    std::uint64_t search = 0;  // as in LyricsHits
};
// Not a finished job: the running download's progress in percent, shown after the busy text.
struct DownloadProgress {
    int percent = 0;
};
// The state of yt-dlp and its JavaScript runtime: from the start-up check, or at the end of an
// install (then after_install is set and failure holds the install's message, if it failed).
struct ToolsChecked {
    ToolCheck check;
    bool after_install = false;
    std::optional<std::string> failure;
};
// Not a finished job: one line about what a yt-dlp run warned of or failed on.
struct YtdlpNoticed {
    YtdlpNotice notice;
};
// Not a finished job: the running install's step (its busy text) and download percent.
struct InstallProgress {
    std::string busy;
    int percent = 0;
};
// The end of a job the user cancelled; the UI already let go of it.
struct Cancelled {};
// The memory files read on a job at start: what each held (nothing for a file that was missing or
// could not be read at all) and the notices for the window.
struct KeptStateRead {
    std::optional<ProgramSettings> settings;
    std::optional<SongMemory> songs;
    std::optional<std::vector<QueueEntry>> queue;
    std::vector<std::string> notices;
    // The reading itself failed (no thread, no memory): nothing is kept this run, so the files stay.
    bool failed = false;
};
// A lyrics file read on a job: its lyrics, or "가사 파일을 열 수 없어요: …".
struct LyricsFileRead {
    tl::expected<Lyrics, std::string> lyrics;
    std::uint64_t request = 0;  // App::lyrics_file_serial when the read started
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
// The last take, decoded for "들어보기".
struct TakeLoaded {
    std::shared_ptr<const DecodedTrack> track;
};
// The take could not be read for "들어보기", or its folder could not be shown.
struct TakeFailed {
    std::string message;
};
// A song folder scan ended: what it did (or why it failed), the notice of a database made anew,
// how many songs are indexed now, and the scan's connection for the next scan (absent when the
// database could not be opened).
struct SongFolderScanned {
    tl::expected<ScanReport, std::string> report;
    std::optional<std::string> notice;
    std::size_t songs = 0;
    std::shared_ptr<SongLibrary> scanner;
};
}  // namespace job

using JobEvent =
    std::variant<job::TrackLoaded, job::Failed, job::SearchResults, job::YtDlpReady, job::LyricsHits,
                 job::LyricsFailed, job::DownloadProgress, job::ToolsChecked, job::YtdlpNoticed,
                 job::InstallProgress, job::Cancelled, job::LyricsFileRead, job::QueueDownloadProgress,
                 job::QueueDownloaded, job::QueueDownloadFailed, job::QueueLyrics, job::TakeLoaded,
                 job::TakeFailed, job::KeptStateRead, job::SongFolderScanned>;
