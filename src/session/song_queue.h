#pragma once
// The reservation queue (예약 목록) as a plain model: the songs waiting their turn, the one the queue
// started last (its current song), the background download of YouTube entries (one at a time), and
// the rules for what plays next. No toolkit, no threads, no files: the App drives it from the UI
// thread, feeds it the results of its jobs, and keeps it on disk through queue_store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class QueueSource { file, youtube };

enum class EntryState {
    waiting,      // a file, or a video not downloaded yet
    downloading,  // the one video being downloaded now
    ready,        // a video whose audio is in the cache
    failed,       // cannot be played; reason says why
};

struct QueueEntry {
    std::uint64_t id = 0;  // unique within this run; never reused
    QueueSource source = QueueSource::file;
    std::filesystem::path path;  // file: the song; video: its cache file once ready
    std::string video_id;        // video only
    // Video only: the page yt-dlp fetches (any site's hit) and the site's extractor name; empty for a
    // YouTube video known by its id alone, which is fetched from the watch address of video_id.
    std::string page_url;
    std::string extractor;
    std::string title;
    std::optional<double> length_s;
    EntryState state = EntryState::waiting;
    int percent = 0;     // while downloading, 0..100
    std::string reason;  // when failed: the one-line message
};

// What starting the next song found.
enum class NextStep {
    none,               // no playable entry
    wait_for_download,  // the next playable entry is a video still downloading (or not started)
    play,               // the entry became the current song; load it
};

class SongQueue {
  public:
    // Tells whether a reserved file is still there (the App checks the disk; tests use a table).
    using FileExists = std::function<bool(const std::filesystem::path&)>;

    static constexpr const char* VANISHED = "파일이 없어요";

    // Appends an entry; returns its id.
    std::uint64_t reserve_file(std::filesystem::path path, std::string title,
                               std::optional<double> length_s = std::nullopt);
    std::uint64_t reserve_video(std::string video_id, std::string title,
                                std::optional<double> length_s = std::nullopt, std::string page_url = {},
                                std::string extractor = {});
    // Appends an entry kept from an earlier run (its id is replaced by a new one).
    std::uint64_t restore(QueueEntry entry);

    // Editing. Each returns false when nothing changed (unknown id, already at the end, ...).
    bool remove(std::uint64_t id);
    bool move_to(std::uint64_t id, std::size_t index);  // index in entries() after the move
    bool move_up(std::uint64_t id);
    bool move_down(std::uint64_t id);
    void clear();  // the waiting entries; the current song stays current

    const std::vector<QueueEntry>& entries() const { return entries_; }
    const std::optional<QueueEntry>& current() const { return current_; }
    const QueueEntry* find(std::uint64_t id) const;

    // Background downloads. start_download picks the first video entry that waits, when no download
    // runs, marks it downloading and returns a copy; otherwise nothing.
    std::optional<QueueEntry> start_download();
    bool download_running() const;
    void download_progress(std::uint64_t id, int percent);
    void download_finished(std::uint64_t id, std::filesystem::path cache_file);
    void download_failed(std::uint64_t id, std::string reason);

    // The entry that would play next: the first one that has not failed (nothing when none).
    const QueueEntry* next_playable() const;
    bool has_playable() const { return next_playable() != nullptr; }

    // Starts the next song: files that have vanished are marked failed and passed over; a video
    // that is not ready yet is waited for (it stays in the list); otherwise the entry leaves the
    // list and becomes the current song (returned through `started`).
    NextStep begin_next(const FileExists& exists, QueueEntry* started = nullptr);

    // The current song played to its end, was skipped, or was replaced by a song played at once:
    // it leaves for good.
    void current_done();
    // The current song could not be loaded: it returns to the head of the list as failed.
    void current_failed(std::uint64_t id, std::string reason);

    // Passes over the whole list once: files that have vanished become failed; a video whose cache
    // file exists becomes ready. Used after restoring the list from disk.
    void check_entries(
        const FileExists& exists,
        const std::function<std::optional<std::filesystem::path>(const QueueEntry& video)>& cached_file);

    // Grows by one with every change that a saved copy should follow (progress does not count).
    std::uint64_t version() const { return version_; }

  private:
    std::vector<QueueEntry>::iterator find_entry(std::uint64_t id);
    std::uint64_t add(QueueEntry entry);

    std::vector<QueueEntry> entries_;
    std::optional<QueueEntry> current_;
    std::uint64_t next_id_ = 1;
    std::uint64_t version_ = 0;
};

// "대기", "받는 중 NN%", "준비됨", "실패: reason".
std::string entry_state_text(const QueueEntry& entry);
