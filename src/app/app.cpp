#include "app/app.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/jobs.h"
#include "app/lyrics_view.h"
#include "base/file_system.h"
#include "base/utf8.h"
#include "lyrics/lyrics_search.h"
#include "platform/file_dialog.h"
#include "platform/http.h"
#include "platform/music_dir.h"
#include "stretch/centre_mask.h"

std::string title_from_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = extension_dot(name);
    return utf8_lossy(dot == std::string::npos ? name : name.substr(0, dot));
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
    shared = make_engine_shared();
    ctx = env_.waker;
    load_kept_state();
    // yt-dlp's presence and version and the runtime each start a program: looked up on a job thread.
    if (env_.check_tools)
        spawn_tools_check_job(jobs_tx, ctx, env_.check_tools);
    else
        tools_checked = true;  // nothing to look for
    if (!env_.devices_after_first_frame) start_devices();
    if (kept_ready_)
        open_start_args();
    else
        args_waiting_ = true;
}

void App::open_start_args() {
    // The song decodes on a job while the devices open; the engine gets it whichever comes last.
    if (!env_.args.empty()) load_file(std::filesystem::path(env_.args.front()));
    for (std::size_t i = 1; i < env_.args.size(); ++i) reserve_file(std::filesystem::path(env_.args[i]));
    if (devices_started_) show_kept_notice();
}

void App::start_devices() {
    // The remembered devices and volumes come first.
    if (!kept_ready_) {
        devices_wanted_ = true;
        return;
    }
    if (devices_started_) return;
    devices_started_ = true;
    refresh_device_lists();
    // Read after the lists: the audio layer's start-up announces every device it finds.
    if (env_.device_changes) input_watch.seen_changes = env_.device_changes();
    // A remembered device that is not offered any more: the system default plays instead.
    const auto offered = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (input_device && !offered(input_devices, *input_device)) {
        input_device.reset();
        device_warning_ = "마이크를 찾을 수 없어요";
    }
    if (output_device && !offered(output_devices, *output_device)) {
        output_device.reset();
        device_warning_ = "출력 장치를 찾을 수 없어요";
    }
    restart_engine();
    // The status says so (unless the engine's start has said something more urgent).
    if (device_warning_ && !status) status = device_warning_;
    show_kept_notice();
}

void App::show_kept_notice() {
    // A damaged memory file: the window says what was skipped and where the original is. Said
    // again after the first song's load (which starts with a fresh status line), never twice.
    if (!kept_notice_ || (status && status->find(*kept_notice_) != std::string::npos)) return;
    status = status ? *status + " · " + *kept_notice_ : *kept_notice_;
}

App::~App() {
    // A take is closed while the mixer still runs, so the writer knows it has every frame.
    if (recording) {
        recording->stop();
        recording->wait_done(std::chrono::seconds(3));
    }
    // The engine stops first, so no audio thread outlives what it reads.
    engine.reset();
    save_now();
}

void App::restart_engine() {
    engine_replaced_after_loss = false;
    input_watch.replaced_after_loss = false;
    input_watch.loss_handled = false;
    latency_check.round_trip_ms.reset();  // measured on the devices being replaced
    stop_recording();
    take_playing = false;  // the preview goes with the engine
    engine.reset();
    if (!env_.start_engine) return;
    if (env_.set_latency_frames) env_.set_latency_frames(latency_frames);
    auto started = env_.start_engine(shared, input_device, output_device);
    if (!started) {
        status = started.error();
        engine_error_ = started.error();
        return;
    }
    engine_error_.reset();
    std::unique_ptr<Engine> fresh = std::move(*started);
    if (track) fresh->send(LoadCommand{track, double(shared->position_s.load())});
    status = fresh->mic_warning();
    engine = std::move(fresh);
}

void App::watch_output_device() {
    if (!engine || !engine->output_lost()) return;
    if (engine_replaced_after_loss) {
        // The system default went away as well: stop here rather than retry every frame.
        engine.reset();
        status = "출력 장치 연결이 끊겼어요: 시스템 기본 장치도 쓸 수 없어요";
        engine_error_ = status;
        return;
    }
    // restart_engine sends the song again at position_s; playing and the settings stay as they are.
    output_device.reset();
    restart_engine();
    if (!engine) {
        status = "출력 장치 연결이 끊겼어요: " + status.value_or(std::string());
        return;
    }
    engine_replaced_after_loss = true;
    status = "출력 장치 연결이 끊겨서 시스템 기본 장치로 바꿨어요";
}

void App::follow_microphone() {
    if (!engine) return;
    // A latency check keeps the microphone's stream open while it runs (muted when switched off).
    if (std::optional<std::string> warning =
            engine->follow_microphone(shared->mic_on.load() || latency_check.running()))
        status = std::move(*warning);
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
    // A load started before the one already shown finished after it: the later choice stays.
    if (event.load < shown_load) return;
    shown_load = event.load;
    stop_recording();
    stop_take_playback();
    busy.reset();
    running_cancel.reset();
    download_percent.reset();
    shared->playing.store(false);
    shared->ended.store(false);
    shared->position_s.store(0.0f);
    if (engine) engine->send(LoadCommand{event.track, 0.0});
    track = std::move(event.track);
    // A few milliseconds over the first 30 s, once per song.
    track_nearly_mono = track && stereo_correlation(*track) > NEARLY_MONO_CORRELATION;
    // A file that could not be read to its end still plays what decoded; the status says so.
    if (track && track->read_error) status = *track->read_error;
    shared->playing.store(true);
    // Without a running engine nothing sounds: the engine's failure stays on the status line (the
    // playback row does not claim to play either), and the next engine start plays the song.
    if (!engine && engine_error_ && !status) status = engine_error_;
    lyrics.reset();
    lyric_hits.clear();
    lyrics_offset = 0.0f;
    // Emoji the window cannot draw would only show as "�" in the box (and find no lyrics).
    lyrics_query = lyrics_query_from_title(drawable_text(event.title));
    title = std::move(event.title);
    // Lyrics searches and file reads still running belong to the previous song.
    ++lyrics_search_serial;
    lyrics_searching = false;
    ++lyrics_file_serial;
    const bool lyrics_given = begin_song(event.queue_entry, event.memory_key, !event.lyrics_path);
    if (event.lyrics_path)
        load_lyrics_file(*event.lyrics_path);
    else if (!lyrics_given)
        start_lyrics_search(true);
}

void App::apply(job::Failed&& event) {
    busy.reset();
    running_cancel.reset();
    download_percent.reset();
    if (event.queue_entry) {
        queue.current_failed(event.queue_entry, event.message);
        if (!shared->playing.load()) song_ended();  // go on with the next reserved song
    }
    status = std::move(event.message);
}

void App::apply(job::SearchResults&& event) {
    busy.reset();
    running_cancel.reset();
    if (event.hits.empty()) status = "검색 결과가 없어요";
    yt_hits = std::move(event.hits);
}

void App::apply(job::YtDlpReady&& event) {
    busy.reset();
    ytdlp_path = std::move(event.path);
}

void App::apply(job::LyricsHits&& event) {
    if (event.search != lyrics_search_serial) return;  // overtaken by a later search or song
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
    if (event.search != lyrics_search_serial) return;
    lyrics_searching = false;
    lyrics_status = std::move(event.message);
}

void App::apply(job::DownloadProgress&& event) {
    // Only while a download still owns the busy line.
    if (busy && *busy == "유튜브에서 받는 중…") download_percent = event.percent;
}

void App::apply(job::ToolsChecked&& event) {
    if (event.after_install) {
        // Only while the install still owns the busy line (a cancel already let go of it).
        if (busy && (*busy == BUSY_YTDLP_INSTALL || *busy == BUSY_DENO_INSTALL)) {
            busy.reset();
            download_percent.reset();
            running_cancel.reset();
        }
        if (event.failure) status = std::move(*event.failure);
        ytdlp_notice.reset();
    }
    tools_checked = true;
    ytdlp_path = std::move(event.check.ytdlp_path);
    ytdlp_state = event.check.ytdlp_state;
    ytdlp_version = std::move(event.check.ytdlp_version);
    js_runtime = std::move(event.check.js_runtime);
}

void App::apply(job::YtdlpNoticed&& event) {
    ytdlp_notice = std::move(event.notice);
}

void App::apply(job::InstallProgress&& event) {
    if (busy && (*busy == BUSY_YTDLP_INSTALL || *busy == BUSY_DENO_INSTALL)) {
        busy = std::move(event.busy);
        download_percent = event.percent;
    }
}

void App::apply(job::Cancelled&&) {
    // The cancel already cleared busy and said so on status.
}

void App::apply(job::LyricsFileRead&& event) {
    if (event.request != lyrics_file_serial) return;  // a later file, or a new song, came first
    if (!event.lyrics) {
        status = std::move(event.lyrics.error());
        return;
    }
    lyrics = std::move(*event.lyrics);
    lyrics_status = "파일에서 가사를 불러왔어요";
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
    release_cancel();
    download_percent.reset();
    status = engine ? std::nullopt : engine_error_;  // an engine that could not start stays said
    std::optional<std::filesystem::path> lyrics_path;
    if (std::filesystem::path lrc = sibling_lyrics_path(path); !path.filename().empty() && path_exists(lrc))
        lyrics_path = std::move(lrc);
    spawn_load_job(jobs_tx, ctx, path, title_from_path(path), std::move(lyrics_path), ++load_serial,
                   memory_key_for_file(path));
}

void App::start_lyrics_search(bool automatic) {
    std::string text = trim_unicode_space(lyrics_query);
    if (text.empty()) return;
    lyrics_searching = true;
    lyrics_status.clear();
    spawn_lyrics_search_job(jobs_tx, ctx, std::move(text), automatic, ++lyrics_search_serial);
}

void App::start_video_search(const std::string& query) {
    // Without yt-dlp no job could clear the busy text again.
    if (!ytdlp_path) return;
    busy = "유튜브 검색 중…";
    download_percent.reset();
    status.reset();
    release_cancel();
    ytdlp_notice.reset();
    running_cancel = std::make_shared<std::atomic<bool>>(false);
    spawn_video_search_job(jobs_tx, ctx, ytdlp_run(), query, running_cancel);
}

void App::start_download(const YtHit& hit) {
    if (!ytdlp_path) return;
    busy = "유튜브에서 받는 중…";
    download_percent.reset();
    status.reset();
    ytdlp_notice.reset();
    running_cancel = std::make_shared<std::atomic<bool>>(false);
    spawn_download_job(jobs_tx, ctx, ytdlp_run(), hit, running_cancel, ++load_serial);
}

void App::start_ytdlp_install() {
    start_install(InstallPlan{true, !js_runtime});
}

void App::start_deno_install() {
    start_install(InstallPlan{false, true});
}

void App::start_install(InstallPlan plan) {
    busy = plan.ytdlp ? BUSY_YTDLP_INSTALL : BUSY_DENO_INSTALL;
    download_percent.reset();
    running_cancel = std::make_shared<std::atomic<bool>>(false);
    std::function<ToolCheck()> check = env_.check_tools ? env_.check_tools : [] { return check_tools(); };
    spawn_install_job(jobs_tx, ctx, plan, running_cancel, std::move(check));
}

void App::cancel_running_job() {
    if (!running_cancel) return;
    running_cancel->store(true);
    running_cancel.reset();
    busy.reset();
    download_percent.reset();
    status = "취소했어요";
}

bool App::ytdlp_update_offered() const {
    return ytdlp_path && (ytdlp_state == YtdlpState::stale || ytdlp_state == YtdlpState::broken ||
                          (ytdlp_notice && ytdlp_notice->offer_update));
}

YtdlpRun App::ytdlp_run() const {
    YtdlpRun run;
    if (ytdlp_path) run.program = *ytdlp_path;
    if (ytdlp_takes_js_runtimes(ytdlp_version)) run.js_runtime = js_runtime;
    return run;
}

void App::run_file_request(const std::function<void()>& while_open) {
    if (!file_request) return;
    const FileRequest request = *file_request;
    // The request stays set while the dialog is up, so no frame drawn meanwhile asks again.
    if (request == FileRequest::audio_files) {
        static const FileFilter AUDIO{"오디오", {"mp3", "wav", "flac", "m4a", "aac", "ogg", "mp4", "mkv", "txt"}};
        open_audio_files(open_files_dialog(AUDIO, while_open));
    } else if (request == FileRequest::song_folder) {
        if (std::optional<std::filesystem::path> folder = open_folder_dialog(while_open)) add_song_folder(*folder);
    } else {
        static const FileFilter LYRICS{"가사", {"lrc", "txt"}};
        if (std::optional<std::filesystem::path> path = open_file_dialog(LYRICS, while_open))
            load_lyrics_file(*path);
    }
    file_request.reset();
}

void App::load_lyrics_file(const std::filesystem::path& path) {
    // Read on a job: a slow disk, a huge file or a pipe named *.lrc never holds the window.
    spawn_lyrics_file_job(jobs_tx, ctx, path, ++lyrics_file_serial);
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
    info.round_trip_s = latency_check.round_trip_ms
                            ? std::optional<double>(*latency_check.round_trip_ms / 1000.0)
                            : std::nullopt;
    if (++record_takes == 0) record_takes = 1;
    // Where the device layer knows its own latency (PipeWire's graph), the take is lined up by
    // that; otherwise the writer asks the sound server.
    TakeHooks hooks;
    if (std::optional<StreamLatencies> figures = engine->stream_latencies())
        hooks.measure_latencies = [figures] { return figures; };
    auto started = Recording::start(engine->record_tap(), record_takes, std::move(info), std::move(hooks));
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
