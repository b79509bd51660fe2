/*
 * Implements the queue model as a vector of waiting entries plus an optional current song. Ids
 * come from a counter, and a version number grows with every change a saved copy should follow.
 * Entries arrive through add() by way of reserve_file, reserve_video or restore. The download
 * methods move one video at a time from waiting to downloading and then to ready or failed.
 * begin_next moves the first playable entry into current_, and current_done or current_failed ends
 * it.
 */
#include "session/song_queue.h"

#include <algorithm>
#include <utility>

// The counter only grows, so ids are never reused after removal; any id the entry came with is
// overwritten.
std::uint64_t SongQueue::add(QueueEntry entry) {
    entry.id = next_id_++;
    entries_.push_back(std::move(entry));
    ++version_;
    return entries_.back().id;
}

std::uint64_t SongQueue::reserve_file(std::filesystem::path path, std::string title,
                                      std::optional<double> length_s) {
    QueueEntry entry;
    entry.source = QueueSource::file;
    entry.path = std::move(path);
    entry.title = std::move(title);
    entry.length_s = length_s;
    return add(std::move(entry));
}

std::uint64_t SongQueue::reserve_video(std::string video_id, std::string title,
                                       std::optional<double> length_s, std::string page_url,
                                       std::string extractor) {
    QueueEntry entry;
    entry.source = QueueSource::youtube;
    entry.video_id = std::move(video_id);
    entry.page_url = std::move(page_url);
    entry.extractor = std::move(extractor);
    entry.title = std::move(title);
    entry.length_s = length_s;
    return add(std::move(entry));
}

std::uint64_t SongQueue::restore(QueueEntry entry) {
    // A download does not survive the run that started it.
    if (entry.state == EntryState::downloading) entry.state = EntryState::waiting;
    // Progress from an earlier run is dropped; a ready or failed state is kept.
    entry.percent = 0;
    return add(std::move(entry));
}

std::vector<QueueEntry>::iterator SongQueue::find_entry(std::uint64_t id) {
    return std::find_if(entries_.begin(), entries_.end(), [id](const QueueEntry& e) { return e.id == id; });
}

const QueueEntry* SongQueue::find(std::uint64_t id) const {
    // The current song is searched too, so its id still resolves after begin_next has taken it out
    // of the list.
    if (current_ && current_->id == id) return &*current_;
    for (const QueueEntry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

bool SongQueue::remove(std::uint64_t id) {
    auto it = find_entry(id);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    ++version_;
    return true;
}

bool SongQueue::move_to(std::uint64_t id, std::size_t index) {
    auto it = find_entry(id);
    if (it == entries_.end() || entries_.empty()) return false;
    // index is clamped to the last position: moving to 99 in a list of 3 puts the entry at index
    // 2.
    index = std::min(index, entries_.size() - 1);
    const std::size_t from = std::size_t(it - entries_.begin());
    // When the entry is already there, nothing moves and the version does not change.
    if (from == index) return false;
    QueueEntry moved = std::move(*it);
    entries_.erase(it);
    entries_.insert(entries_.begin() + std::ptrdiff_t(index), std::move(moved));
    ++version_;
    return true;
}

bool SongQueue::move_up(std::uint64_t id) {
    auto it = find_entry(id);
    if (it == entries_.end() || it == entries_.begin()) return false;
    // The first entry cannot move up; any other entry is re-inserted one place earlier.
    return move_to(id, std::size_t(it - entries_.begin()) - 1);
}

bool SongQueue::move_down(std::uint64_t id) {
    auto it = find_entry(id);
    if (it == entries_.end()) return false;
    // Example: the last of 3 asks for index 3, which is clamped to 2, its own place, so the result
    // is false.
    return move_to(id, std::size_t(it - entries_.begin()) + 1);
}

void SongQueue::clear() {
    if (entries_.empty()) return;
    entries_.clear();
    ++version_;
}

std::optional<QueueEntry> SongQueue::start_download() {
    if (download_running()) return std::nullopt;
    for (QueueEntry& e : entries_) {
        if (e.source == QueueSource::youtube && e.state == EntryState::waiting) {
            e.state = EntryState::downloading;
            e.percent = 0;
            // A copy is returned for the caller's job; version is not changed, because the saved
            // file does not record state.
            return e;
        }
    }
    return std::nullopt;
}

bool SongQueue::download_running() const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const QueueEntry& e) { return e.state == EntryState::downloading; });
}

void SongQueue::download_progress(std::uint64_t id, int percent) {
    auto it = find_entry(id);
    // Progress is taken only while the entry is still downloading, and it leaves version alone.
    if (it != entries_.end() && it->state == EntryState::downloading)
        it->percent = std::clamp(percent, 0, 100);
}

void SongQueue::download_finished(std::uint64_t id, std::filesystem::path cache_file) {
    auto it = find_entry(id);
    // A result for an entry that was removed, or is no longer downloading, is ignored.
    if (it == entries_.end() || it->state != EntryState::downloading) return;
    it->state = EntryState::ready;
    it->percent = 100;
    it->path = std::move(cache_file);
    ++version_;
}

void SongQueue::download_failed(std::uint64_t id, std::string reason) {
    auto it = find_entry(id);
    if (it == entries_.end() || it->state != EntryState::downloading) return;
    it->state = EntryState::failed;
    it->reason = std::move(reason);
    ++version_;
}

const QueueEntry* SongQueue::next_playable() const {
    for (const QueueEntry& e : entries_)
        if (e.state != EntryState::failed) return &e;
    return nullptr;
}

NextStep SongQueue::begin_next(const FileExists& exists, QueueEntry* started) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->state == EntryState::failed) continue;
        // With no exists function, files are not checked and play as found.
        if (it->source == QueueSource::file && exists && !exists(it->path)) {
            it->state = EntryState::failed;
            it->reason = VANISHED;
            ++version_;
            continue;
        }
        if (it->source == QueueSource::youtube && it->state == EntryState::ready && exists &&
            !exists(it->path)) {
            it->state = EntryState::waiting;  // the cache file went away: download it again
            ++version_;
        }
        // The first non-failed video that is not ready stops the walk: every later entry waits
        // behind it, even a file that could play.
        if (it->source == QueueSource::youtube && it->state != EntryState::ready)
            return NextStep::wait_for_download;
        // The entry leaves the list: it is moved into current_ and then erased.
        current_ = std::move(*it);
        entries_.erase(it);
        ++version_;
        if (started) *started = *current_;
        return NextStep::play;
    }
    return NextStep::none;
}

void SongQueue::current_done() {
    if (!current_) return;
    current_.reset();
    ++version_;
}

void SongQueue::current_failed(std::uint64_t id, std::string reason) {
    // A report for a song that is no longer current (another id, or none at all) is ignored.
    if (!current_ || current_->id != id) return;
    QueueEntry entry = std::move(*current_);
    current_.reset();
    entry.state = EntryState::failed;
    entry.reason = std::move(reason);
    // Put back at the head as failed, where next_playable and begin_next pass over it while its
    // reason stays visible.
    entries_.insert(entries_.begin(), std::move(entry));
    ++version_;
}

void SongQueue::check_entries(
    const FileExists& exists,
    const std::function<std::optional<std::filesystem::path>(const QueueEntry&)>& cached_file) {
    for (QueueEntry& e : entries_) {
        // Downloading entries are left alone, and failed ones stay failed even if the file has
        // come back.
        if (e.state == EntryState::failed || e.state == EntryState::downloading) continue;
        if (e.source == QueueSource::file) {
            if (exists && !exists(e.path)) {
                e.state = EntryState::failed;
                e.reason = VANISHED;
            }
        } else if (e.state == EntryState::waiting && cached_file) {
            if (auto file = cached_file(e)) {
                e.state = EntryState::ready;
                e.path = *file;
            }
        }
    }
}

std::string entry_state_text(const QueueEntry& entry) {
    switch (entry.state) {
        case EntryState::waiting:
            return "대기";
        case EntryState::downloading:
            return "받는 중 " + std::to_string(entry.percent) + "%";
        case EntryState::ready:
            return "준비됨";
        case EntryState::failed:
            return "실패: " + entry.reason;
    }
    // Reached only for a value outside the four enumerators, giving an empty text.
    return {};
}
