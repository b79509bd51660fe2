#include "app/app.h"

#include <system_error>
#include <thread>
#include <utility>

#include "app/jobs.h"
#include "app/text.h"
#include "lyrics/lyrics_search.h"
#include "platform/http.h"

namespace {

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) ||
           std::filesystem::exists(p, ec);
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
    load_kept_state();
    restart_engine();
    // A remembered device that is gone: the system default plays, and the status says so.
    if (device_warning_ && !status) status = device_warning_;
    if (!env_.args.empty()) load_file(std::filesystem::path(env_.args.front()));
    for (std::size_t i = 1; i < env_.args.size(); ++i) reserve_file(std::filesystem::path(env_.args[i]));
}

App::~App() {
    // The engine stops first, so no audio thread outlives what it reads.
    engine.reset();
    save_now();
}

void App::restart_engine() {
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
    if (engine) engine->send(SeekCommand{position_s});
}

void App::apply_job_events() {
    while (auto event = jobs_rx.try_recv()) {
        std::visit([this](auto&& e) { apply(std::move(e)); }, std::move(*event));
    }
}

void App::apply(job::TrackLoaded&& event) {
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
    const bool lyrics_given = begin_song(event.queue_entry, event.memory_key, !pending);
    if (pending)
        load_lyrics_file(*pending);
    else if (!lyrics_given)
        start_lyrics_search(true);
}

void App::apply(job::Failed&& event) {
    busy.reset();
    download_percent.reset();
    if (event.queue_entry) {
        queue.current_failed(event.queue_entry, event.message);
        if (!shared->playing.load()) song_ended();  // go on with the next reserved song
    }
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
    // One song dropped outside the list plays at once; of several, the first plays when nothing is
    // playing and the others are reserved; songs dropped on the list are reserved.
    std::size_t songs = 0;
    for (const DroppedFile& file : files)
        if (!file.path.empty() && !file.on_queue && ascii_lower(file_extension(file.path)) != "lrc") ++songs;
    bool play_first = songs <= 1 || !(track && shared->playing.load());
    for (const DroppedFile& file : files) {
        if (file.path.empty()) continue;
        if (ascii_lower(file_extension(file.path)) == "lrc") {
            load_lyrics_file(file.path);
        } else if (file.on_queue) {
            reserve_file(file.path);
        } else if (play_first) {
            play_first = songs <= 1;
            load_file(file.path);
        } else {
            reserve_file(file.path);
        }
    }
}

void App::apply_space_shortcut(bool space_pressed) {
    if (space_pressed && track) shared->playing.store(!shared->playing.load());
}

void App::apply_end_of_song_rewind() {
    if (shared->take_ended()) {
        shared->position_s.store(0.0f);
        send_seek(0.0);
        song_ended();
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
    spawn_load_job(jobs_tx, ctx, path, title_from_path(path), memory_key_for_file(path));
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
