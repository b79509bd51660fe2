#include "app/app.h"

#include <system_error>
#include <thread>
#include <utility>

#include "app/jobs.h"
#include "app/text.h"
#include "lyrics/lyrics_search.h"
#include "platform/http.h"
#include "platform/music_dir.h"

namespace {

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || std::filesystem::exists(p, ec);
}

}  // namespace

namespace {
// Position of the dot that starts a file name's last extension, or npos when it has none.
std::size_t extension_dot(const std::string& name) {
    if (name == "..") return std::string::npos;
    std::size_t dot = name.rfind('.');
    return dot == 0 ? std::string::npos : dot;
}
}  // namespace

std::string title_from_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = extension_dot(name);
    return to_utf8_lossy(dot == std::string::npos ? name : name.substr(0, dot));
}

std::string file_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = extension_dot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::filesystem::path sibling_lyrics_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = extension_dot(name);
    return path.parent_path() / ((dot == std::string::npos ? name : name.substr(0, dot)) + ".lrc");
}

App::App(AppEnvironment env) : App(std::move(env), Channel<JobEvent>::make()) {}

App::App(AppEnvironment env, std::pair<Channel<JobEvent>::Sender, Channel<JobEvent>::Receiver> channel)
    : jobs_tx(std::move(channel.first)), jobs_rx(std::move(channel.second)), env_(std::move(env)) {
    http_global_init();  // here, on the UI thread, never first inside a job
    if (env_.list_devices) {
        DeviceLists lists = env_.list_devices();
        input_devices = std::move(lists.inputs);
        output_devices = std::move(lists.outputs);
    }
    shared = make_engine_shared();
    if (env_.locate_ytdlp) ytdlp_path = env_.locate_ytdlp();
    ctx = env_.waker;
    restart_engine();
    if (!env_.args.empty()) load_file(std::filesystem::path(env_.args.front()));
}

App::~App() {
    // A take is closed while the mixer still runs, so the writer knows it has every frame.
    if (recording) {
        recording->stop();
        recording->wait_done(std::chrono::seconds(3));
    }
    // The engine stops first, so no audio thread outlives what it reads.
    engine.reset();
}

void App::restart_engine() {
    stop_recording();
    take_playing = false;  // the preview goes with the engine
    engine.reset();
    if (!env_.start_engine) return;
    auto started = env_.start_engine(shared, input_device, output_device);
    if (!started) {
        status = started.error();
        return;
    }
    std::unique_ptr<Engine> fresh = std::move(*started);
    if (track) fresh->send(LoadCommand{track, double(shared->position_s.load())});
    status = fresh->mic_warning();
    engine = std::move(fresh);
}

void App::send_seek(double position_s) {
    stop_recording();  // a take is one stretch of the song as it was sung
    if (engine) engine->send(SeekCommand{position_s});
}

void App::apply_job_events() {
    while (auto event = jobs_rx.try_recv()) {
        std::visit([this](auto&& e) { apply(std::move(e)); }, std::move(*event));
    }
}

void App::apply(job::TrackLoaded&& event) {
    stop_recording();
    stop_take_playback();
    busy.reset();
    download_percent.reset();
    shared->playing.store(false);
    shared->ended.store(false);
    shared->position_s.store(0.0f);
    if (engine) engine->send(LoadCommand{event.track, 0.0});
    track = std::move(event.track);
    shared->playing.store(true);
    lyrics.reset();
    lyric_hits.clear();
    lyrics_offset = 0.0f;
    lyrics_query = lyrics_query_from_title(event.title);
    title = std::move(event.title);
    std::optional<std::filesystem::path> pending = std::exchange(pending_lyrics_path, std::nullopt);
    if (pending)
        load_lyrics_file(*pending);
    else
        start_lyrics_search(true);
}

void App::apply(job::Failed&& event) {
    busy.reset();
    download_percent.reset();
    status = std::move(event.message);
}

void App::apply(job::SearchResults&& event) {
    busy.reset();
    if (event.hits.empty()) status = "검색 결과가 없어요";
    yt_hits = std::move(event.hits);
}

void App::apply(job::YtDlpReady&& event) {
    busy.reset();
    ytdlp_path = std::move(event.path);
}

void App::apply(job::LyricsHits&& event) {
    lyrics_searching = false;
    lyrics_status = event.hits.empty() ? "가사를 못 찾았어요. 검색어를 바꾸거나 .lrc 파일을 열어 보세요"
                                       : "목록에서 맞는 가사를 골라 주세요";
    if (event.automatic) {
        if (auto index = pick_synced_hit(event.hits, track_length_s())) {
            if (auto found = lyrics_from_hit(event.hits[*index])) {
                lyrics = std::move(*found);
                lyrics_status = "싱크 가사를 자동으로 찾았어요";
            }
        }
    }
    lyric_hits = std::move(event.hits);
}

void App::apply(job::LyricsFailed&& event) {
    lyrics_searching = false;
    lyrics_status = std::move(event.message);
}

void App::apply(job::DownloadProgress&& event) {
    // Only while a download still owns the busy line.
    if (busy && *busy == "유튜브에서 받는 중…") download_percent = event.percent;
}

void App::take_dropped_files(const std::vector<DroppedFile>& files) {
    for (const DroppedFile& file : files) {
        if (file.path.empty()) continue;
        if (ascii_lower(file_extension(file.path)) == "lrc")
            load_lyrics_file(file.path);
        else
            load_file(file.path);
    }
}

void App::apply_space_shortcut(bool space_pressed) {
    if (space_pressed && track) shared->playing.store(!shared->playing.load());
}

void App::apply_end_of_song_rewind() {
    if (shared->take_ended()) {
        shared->position_s.store(0.0f);
        send_seek(0.0);
    }
}

void App::load_file(const std::filesystem::path& path) {
    busy = "곡 불러오는 중…";
    download_percent.reset();
    status.reset();
    std::filesystem::path lrc = sibling_lyrics_path(path);
    if (!path.filename().empty() && path_exists(lrc))
        pending_lyrics_path = lrc;
    else
        pending_lyrics_path.reset();
    spawn_load_job(jobs_tx, ctx, path, title_from_path(path));
}

void App::start_lyrics_search(bool automatic) {
    std::string text = trim_unicode_space(lyrics_query);
    if (text.empty()) return;
    lyrics_searching = true;
    lyrics_status.clear();
    spawn_lyrics_search_job(jobs_tx, ctx, std::move(text), automatic);
}

void App::start_video_search(const std::string& query) {
    busy = "유튜브 검색 중…";
    download_percent.reset();
    status.reset();
    if (ytdlp_path) spawn_video_search_job(jobs_tx, ctx, *ytdlp_path, query);
}

void App::start_download(const YtHit& hit) {
    if (!ytdlp_path) return;
    busy = "유튜브에서 받는 중…";
    download_percent.reset();
    status.reset();
    pending_lyrics_path.reset();
    spawn_download_job(jobs_tx, ctx, *ytdlp_path, hit.id, hit.title);
}

void App::start_ytdlp_install() {
    busy = "yt-dlp 설치 중…";
    download_percent.reset();
    spawn_install_job(jobs_tx, ctx);
}

void App::load_lyrics_file(const std::filesystem::path& path) {
    auto read = read_lyrics_file(path);
    if (!read) {
        status = read.error();
        return;
    }
    lyrics = std::move(*read);
    lyrics_status = "파일에서 가사를 불러왔어요";
}

std::optional<std::filesystem::path> App::recordings_folder() {
    const std::optional<std::filesystem::path> music = music_dir();
    if (!music) return std::nullopt;
    return *music / "tunevox";
}

void App::toggle_recording() {
    if (is_recording()) {
        stop_recording();
        return;
    }
    // The last take is still being closed (a slow disk), or there is nothing to record.
    if (recording || !engine || !engine->record_tap() || !track) return;
    const std::optional<std::filesystem::path> folder = recordings_folder();
    if (!folder) {
        status = "녹음 폴더를 찾을 수 없어요";
        return;
    }
    stop_take_playback();
    TakeInfo info;
    info.folder = *folder;
    info.title = title;
    info.key = shared->key.load();
    info.tempo = shared->tempo.load();
    info.speed = shared->speed.load();
    info.dry_voice = record_dry_voice;
    if (++record_takes == 0) record_takes = 1;
    auto started = Recording::start(engine->record_tap(), record_takes, std::move(info));
    if (!started) {
        status = started.error();
        return;
    }
    recording = std::move(*started);
    recording_stopped = false;
    shared->playing.store(true);
}

void App::stop_recording() {
    if (!recording || recording_stopped) return;
    recording->stop();
    recording_stopped = true;
}

void App::apply_record_shortcut(bool pressed) {
    if (pressed) toggle_recording();
}

void App::update_recording() {
    if (recording) {
        if (!recording_stopped) {
            if (std::optional<std::string> failure = recording->failure()) {
                status = std::move(*failure);
                stop_recording();
            } else if (!shared->playing.load()) {
                stop_recording();  // paused, or the song ended
            }
        }
        if (recording->done()) {
            if (std::optional<std::string> failure = recording->failure()) status = std::move(*failure);
            if (std::optional<std::filesystem::path> file = recording->file();
                file && recording->frames_written() > 0) {
                last_take = std::move(*file);
                take_preview.reset();
            }
            recording.reset();
        }
    }
    if (take_playing && (!engine || !engine->previewing() || shared->playing.load())) stop_take_playback();
}

void App::toggle_take_playback() {
    if (take_playing || take_loading) {
        stop_take_playback();
        take_loading = false;
        return;
    }
    if (!last_take || !engine || is_recording()) return;
    shared->playing.store(false);
    if (take_preview) {
        engine->preview(take_preview);
        take_playing = true;
        return;
    }
    take_loading = true;
    spawn_take_load_job(jobs_tx, ctx, *last_take);
}

void App::stop_take_playback() {
    if (take_playing && engine) engine->preview(nullptr);
    take_playing = false;
}

void App::apply(job::TakeLoaded&& event) {
    if (!take_loading) return;  // cancelled meanwhile
    take_loading = false;
    take_preview = std::move(event.track);
    if (!engine || is_recording()) return;
    shared->playing.store(false);
    engine->preview(take_preview);
    take_playing = true;
}

void App::apply(job::TakeFailed&& event) {
    take_loading = false;
    status = std::move(event.message);
}

void App::open_recordings_folder() {
    std::optional<std::filesystem::path> folder = last_take ? last_take->parent_path() : recordings_folder();
    if (!folder) return;
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    spawn_open_folder_job(jobs_tx, ctx, std::move(*folder));
}
