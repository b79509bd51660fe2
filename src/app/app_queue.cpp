// The App's reservation queue (예약) and what it keeps between runs: reserving from every place a
// song comes from, the countdown to the next reserved song, the background download of reserved
// videos and their lyrics looked up ahead, the per-song memory, the program settings, and writing
// all of it (through the saver's thread) when it changed. UI thread.

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "app/app.h"
#include "app/jobs.h"
#include "app/lyrics_view.h"
#include "base/file_system.h"
#include "base/utf8.h"
#include "lyrics/lyrics_search.h"
#include "lyrics/unicode_text.h"
#include "platform/atomic_file.h"
#include "session/kept_file.h"
#include "session/queue_store.h"
#include "ytdlp/download.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the next reserved song waits after the end of a song, visibly, before it starts.
constexpr std::chrono::seconds QUEUE_COUNTDOWN{COUNTDOWN_FROM_S};
// Settings and song memory are written once they have stayed unchanged this long (a slider drag
// changes them every frame).
constexpr std::chrono::milliseconds SAVE_AFTER{500};

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The hit a reserved video is fetched as: its page when the list kept one, else its YouTube id.
YtHit hit_of(const QueueEntry& entry) {
    YtHit hit;
    hit.id = entry.video_id;
    hit.title = entry.title;
    hit.duration = entry.length_s;
    hit.webpage_url = entry.page_url;
    hit.extractor = entry.extractor;
    return hit;
}

std::optional<std::filesystem::path> cached_video(const QueueEntry& entry) {
    std::filesystem::path file = cache_file_path(hit_of(entry));
    if (file_exists(file)) return file;
    return std::nullopt;
}

}  // namespace

job::KeptStateRead read_kept_state(const std::filesystem::path& config_dir,
                                   const std::filesystem::path& state_dir, const ProgramSettings& base) {
    job::KeptStateRead read;
    // Half-written files of a run killed during a save.
    sweep_stale_temporaries(config_dir);
    sweep_stale_temporaries(state_dir);
    read.settings = read_kept_file<ProgramSettings>(
        config_dir / SETTINGS_FILE_NAME, "설정",
        [&base](const std::string& text, Skipped& skipped) {
            return settings_from_json(text, base, skipped);
        },
        read.notices, SMALL_KEPT_FILE_LIMIT);
    read.songs = read_kept_file<SongMemory>(
        config_dir / SONGS_FILE_NAME, "곡 기억",
        [](const std::string& text, Skipped& skipped) { return SongMemory::from_json(text, skipped); },
        read.notices);
    read.queue = read_kept_file<std::vector<QueueEntry>>(
        state_dir / QUEUE_FILE_NAME, "예약 목록",
        [](const std::string& text, Skipped& skipped) { return queue_from_json(text, skipped); },
        read.notices, SMALL_KEPT_FILE_LIMIT);
    return read;
}

void App::load_kept_state() {
    if (!env_.config_dir || !env_.state_dir) {
        kept_ready_ = true;  // nothing is kept
        return;
    }
    saver_ = std::make_unique<FileSaver>();
    kept_settings = program_settings_now();  // the built-in defaults
    // In the window the files are read on a job, so a large memory never holds the first frame;
    // the devices and the songs named at start wait for them.
    if (env_.devices_after_first_frame)
        spawn_kept_state_job(jobs_tx, ctx, *env_.config_dir, *env_.state_dir, kept_settings);
    else
        apply(read_kept_state(*env_.config_dir, *env_.state_dir, kept_settings));
}

void App::apply(job::KeptStateRead&& read) {
    if (read.failed) saver_.reset();  // what could not be read is not written over either
    if (read.settings) {
        kept_settings = *read.settings;
        const ProgramSettings& s = *read.settings;
        input_device = s.input_device;
        output_device = s.output_device;
        shared->bgm_volume.store(s.bgm_volume);
        shared->voice_volume.store(s.voice_volume);
        shared->echo_level.store(s.echo_level);
        shared->echo_interval_ms.store(s.echo_interval_ms);
        shared->echo_repeat.store(s.echo_repeat);
        shared->gate_db.store(s.gate_db);
        shared->denoise.store(s.denoise);
        shared->low_cut.store(s.low_cut);
        shared->echo_cancel.store(s.echo_cancel);
        shared->mic_on.store(s.mic_on);
        append_inst = s.append_inst;
        latency_frames = s.latency_frames;
        keep_key = s.keep_key;
        pitch.guide_on = s.pitch_guide;
        pitch.level = s.score_level == "easy"   ? ScoreLevel::easy
                      : s.score_level == "hard" ? ScoreLevel::hard
                                                : ScoreLevel::normal;
        song_folder.folders.assign(s.song_folders.begin(), s.song_folders.end());
        song_folder.scan_wanted = !song_folder.folders.empty();
        // Whether the remembered devices are still offered is checked when the devices are listed
        // (start_devices).
    }
    if (read.songs) song_memory = std::move(*read.songs);
    if (read.queue) {
        for (QueueEntry& entry : *read.queue) queue.restore(std::move(entry));
        queue.check_entries(file_exists, cached_video);
    }
    queue_saved_version_ = queue.version();
    for (std::string& notice : read.notices) {
        if (kept_notice_)
            *kept_notice_ += " · " + notice;
        else
            kept_notice_ = std::move(notice);
    }
    kept_ready_ = true;
    // What waited for the memory: the devices (when the window asked already) and the songs named
    // at start.
    if (devices_wanted_) start_devices();
    if (args_waiting_) {
        args_waiting_ = false;
        open_start_args();
    }
}

ProgramSettings App::program_settings_now() const {
    ProgramSettings s;
    // A microphone that went away is still the choice kept: it is taken again when it is back.
    s.input_device = input_device ? input_device : input_watch.lost_device;
    s.output_device = output_device;
    s.bgm_volume = shared->bgm_volume.load();
    s.voice_volume = shared->voice_volume.load();
    s.echo_level = shared->echo_level.load();
    s.echo_interval_ms = shared->echo_interval_ms.load();
    s.echo_repeat = shared->echo_repeat.load();
    s.gate_db = shared->gate_db.load();
    s.denoise = shared->denoise.load();
    s.low_cut = shared->low_cut.load();
    s.echo_cancel = shared->echo_cancel.load();
    s.mic_on = shared->mic_on.load();
    s.append_inst = append_inst;
    s.latency_frames = latency_frames;
    s.keep_key = keep_key;
    s.pitch_guide = pitch.guide_on;
    s.score_level = pitch.level == ScoreLevel::easy   ? "easy"
                    : pitch.level == ScoreLevel::hard ? "hard"
                                                      : "normal";
    for (const auto& folder : song_folder.folders) s.song_folders.push_back(folder.string());
    return s;
}

SongSettings App::song_settings_now() const {
    SongSettings s;
    s.key = shared->key.load();
    s.tempo = shared->tempo.load();
    s.speed = shared->speed.load();
    s.vocal_reduction = shared->vocal_reduction.load();
    s.lyrics_offset = lyrics_offset;
    s.lyrics_hit = picked_lyrics_hit;
    s.best_score = pitch.best_score;
    return s;
}

std::string App::memory_key_for_file(const std::filesystem::path& path) const {
    if (!saver_) return {};
    return song_key_for_file(path).value_or(std::string());
}

void App::reserve_file(const std::filesystem::path& path) {
    if (path.empty()) return;
    queue.reserve_file(path, title_from_path(path));
    if (!track && !busy) play_next_reserved();
}

void App::reserve_video(const YtHit& hit) {
    // The list keeps the hit's page and site, so a video of any site is fetched as the hit it was.
    queue.reserve_video(hit.id, hit.title, hit.duration, hit.webpage_url, hit.extractor);
    if (!track && !busy) play_next_reserved();
}

void App::open_audio_files(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    if (paths.size() == 1) {
        load_file(paths.front());
        return;
    }
    std::size_t first = 0;
    if (!(track && shared->playing.load())) load_file(paths[first++]);
    for (std::size_t i = first; i < paths.size(); ++i) reserve_file(paths[i]);
}

void App::play_next_reserved() {
    countdown_requested_ = false;
    queue_countdown_until.reset();
    queue_waiting_for_download = false;
    queue.current_done();
    QueueEntry next;
    switch (queue.begin_next(file_exists, &next)) {
        case NextStep::play:
            start_queue_entry(next);
            break;
        case NextStep::wait_for_download:
            queue_waiting_for_download = true;
            break;
        case NextStep::none:
            break;
    }
}

void App::start_queue_entry(const QueueEntry& entry) {
    busy = "곡 불러오는 중…";
    download_percent.reset();
    status.reset();
    if (entry.source == QueueSource::file) {
        std::optional<std::filesystem::path> lyrics_path;
        if (std::filesystem::path lrc = sibling_lyrics_path(entry.path); path_exists(lrc))
            lyrics_path = std::move(lrc);
        spawn_load_job(jobs_tx, ctx, entry.path, entry.title, std::move(lyrics_path), ++load_serial,
                       memory_key_for_file(entry.path), entry.id);
    } else {
        spawn_load_job(jobs_tx, ctx, entry.path, entry.title, std::nullopt, ++load_serial,
                       saver_ ? song_key_for_video(entry.video_id) : "", entry.id);
    }
}

void App::cancel_countdown() {
    countdown_requested_ = false;
    queue_countdown_until.reset();
    queue_waiting_for_download = false;
}

void App::clear_queue() {
    queue.clear();
    cancel_countdown();
}

std::optional<SongSettings> App::remembered_settings(const QueueEntry& entry) const {
    if (!saver_) return std::nullopt;
    const std::string key = entry.source == QueueSource::file ? memory_key_for_file(entry.path)
                                                              : song_key_for_video(entry.video_id);
    if (key.empty()) return std::nullopt;
    return song_memory.find(key);
}

std::optional<int> App::countdown_left_s() const {
    if (countdown_requested_) return int(QUEUE_COUNTDOWN.count());
    if (!queue_countdown_until) return std::nullopt;
    const double left = std::chrono::duration<double>(*queue_countdown_until - now_).count();
    return std::max(0, int(std::ceil(left)));
}

void App::song_ended() {
    finish_pitch_score(*this);
    queue.current_done();
    // The countdown starts from this frame's clock, which the next update brings.
    countdown_requested_ = queue.has_playable();
}

bool App::begin_song(std::uint64_t queue_entry, const std::string& memory_key, bool lyrics_free) {
    // A song played at once replaces the queue's current song, which then leaves for good.
    if (queue_entry == 0 || !queue.current() || queue.current()->id != queue_entry) {
        if (queue_entry == 0) queue.current_done();
    }
    cancel_countdown();

    bool lyrics_given = false;
    memory_note.clear();
    picked_lyrics_hit.reset();
    pitch.best_score.reset();
    song_key.reset();
    song_changed_at_.reset();
    if (saver_) {
        // A song with no memory of its own starts at the built-in defaults, not at what the last
        // song was changed to; what it starts with is not its memory until the user changes it.
        shared->key.store(keep_key ? shared->key.load() : 0.0f);
        shared->tempo.store(1.0f);
        shared->speed.store(1.0f);
    }
    if (saver_ && !memory_key.empty()) {
        song_key = memory_key;
        if (std::optional<SongSettings> kept = song_memory.find(memory_key)) {
            shared->key.store(kept->key);
            shared->tempo.store(kept->tempo);
            shared->speed.store(kept->speed);
            shared->vocal_reduction.store(kept->vocal_reduction);
            lyrics_offset = kept->lyrics_offset;
            pitch.best_score = kept->best_score;
            memory_note = song_settings_note(*kept);
            if (kept->lyrics_hit && lyrics_free) {
                if (std::optional<Lyrics> remembered = lyrics_from_hit(*kept->lyrics_hit)) {
                    lyrics = std::move(*remembered);
                    picked_lyrics_hit = kept->lyrics_hit;
                    // The hit list still fills, but a search by hand never changes the lyrics.
                    start_lyrics_search(false);
                    lyrics_status = "기억한 가사를 불러왔어요";
                    lyrics_given = true;
                }
            }
        }
    }
    if (!lyrics_given && lyrics_free && queue_entry != 0) {
        if (auto ahead = queue_lyrics.find(queue_entry); ahead != queue_lyrics.end()) {
            // The lyrics were looked up ahead: as if the automatic search had answered at once.
            apply(job::LyricsHits{std::move(ahead->second), true});
            lyrics_given = true;
        }
    }
    queue_lyrics.erase(queue_entry);
    song_start_settings = song_settings_now();
    return lyrics_given;
}

void App::keep_best_score(int score) {
    // Saved with the song's other values once they have stayed a moment, as a change by hand is.
    pitch.best_score = score;
}

void App::reset_song_memory() {
    shared->key.store(0.0f);
    shared->tempo.store(1.0f);
    shared->speed.store(1.0f);
    shared->vocal_reduction.store(0.0f);
    lyrics_offset = 0.0f;
    picked_lyrics_hit.reset();
    memory_note.clear();
    if (song_key) {
        song_memory.forget(*song_key);
        if (saver_ && kept_ready_) saver_->save(*env_.config_dir / SONGS_FILE_NAME, song_memory.to_json());
    }
    song_start_settings = song_settings_now();
    song_changed_at_.reset();
}

void App::apply(job::QueueDownloadProgress&& event) {
    queue.download_progress(event.entry, event.percent);
}

void App::apply(job::QueueDownloaded&& event) {
    queue_download_running = false;
    queue.download_finished(event.entry, std::move(event.file));
}

void App::apply(job::QueueDownloadFailed&& event) {
    queue_download_running = false;
    queue.download_failed(event.entry, std::move(event.message));
}

void App::apply(job::QueueLyrics&& event) {
    if (event.answered && queue.find(event.entry)) queue_lyrics[event.entry] = std::move(event.hits);
}

void App::update_queue_and_memory(Clock::time_point now) {
    now_ = now;
    // A memory file that could not be written (a read-only folder, a full disk): said in the window.
    if (saver_)
        if (std::optional<std::string> failed = saver_->take_failure()) status = std::move(*failed);
    update_song_folder(now);
    if (std::exchange(countdown_requested_, false)) queue_countdown_until = now + QUEUE_COUNTDOWN;

    // The entry being downloaded left the list ("×", "비우기"): its download stops, so the next
    // reserved video's may start.
    if (queue_download_running && queue_download_cancel_ && !queue.find(queue_download_entry_))
        queue_download_cancel_->store(true);
    // One background download at a time, the first reserved video that waits.
    if (ytdlp_path && !queue_download_running) {
        if (std::optional<QueueEntry> entry = queue.start_download()) {
            queue_download_running = true;
            queue_download_entry_ = entry->id;
            queue_download_cancel_ = std::make_shared<std::atomic<bool>>(false);
            spawn_queue_download_job(jobs_tx, ctx, ytdlp_run(), entry->id, hit_of(*entry),
                                     queue_download_cancel_);
        }
    }
    // The next song's lyrics, looked up once, ahead of its turn.
    if (const QueueEntry* next = queue.next_playable(); next && queue_lyrics_asked.insert(next->id).second) {
        std::string text = trim_unicode_space(lyrics_query_from_title(drawable_text(next->title)));
        if (!text.empty()) spawn_queue_lyrics_job(jobs_tx, ctx, next->id, std::move(text));
    }
    if (queue_countdown_until && now >= *queue_countdown_until) play_next_reserved();
    if (queue_waiting_for_download) {
        const QueueEntry* next = queue.next_playable();
        if (!next || next->state == EntryState::ready || next->source == QueueSource::file)
            play_next_reserved();
    }

    save_changes(false);
}

void App::save_changes(bool now_or_never) {
    // Nothing is written before the memory has been read: it would replace the files with defaults.
    if (!saver_ || !kept_ready_) return;
    const Clock::time_point now = now_;
    const auto due = [&](std::optional<Clock::time_point>& since) {
        if (!since) since = now;
        return now_or_never || now - *since >= SAVE_AFTER;
    };
    if (queue.version() != queue_saved_version_) {
        queue_saved_version_ = queue.version();
        saver_->save(*env_.state_dir / QUEUE_FILE_NAME, queue_to_json(queue));
    }
    // The current song's values, once the user changed them and left them alone for a moment.
    if (song_key) {
        const SongSettings now_settings = song_settings_now();
        if (!(now_settings == song_start_settings)) {
            if (due(song_changed_at_)) {
                song_memory.remember(*song_key, now_settings);
                saver_->save(*env_.config_dir / SONGS_FILE_NAME, song_memory.to_json());
                song_start_settings = now_settings;
                song_changed_at_.reset();
            }
        } else {
            song_changed_at_.reset();
        }
    }
    const ProgramSettings settings = program_settings_now();
    if (!(settings == kept_settings)) {
        if (due(settings_changed_at_)) {
            kept_settings = settings;
            saver_->save(*env_.config_dir / SETTINGS_FILE_NAME, settings_to_json(settings));
            settings_changed_at_.reset();
        }
    } else {
        settings_changed_at_.reset();
    }
}

void App::save_now() {
    if (!saver_) return;
    save_changes(true);
    saver_->flush();
}
