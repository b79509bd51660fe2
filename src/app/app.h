#pragma once
// App: the application object. It holds all UI state, the running Engine, the JobEvent channel and
// the EngineShared handle, and runs the per-frame update. It lives on the UI thread only; job
// threads reach it only through the channel, audio threads only through EngineShared and the
// engine's command channel.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/job_channel.h"
#include "app/job_event.h"
#include "app/jobs.h"
#include "decode/decoded_track.h"
#include "engine/engine.h"
#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"
#include "rt/engine_shared.h"
#include "ytdlp/search.h"

// Repaint requests from any thread (a job that has just sent its event wakes the UI).
class Waker {
public:
    virtual ~Waker() = default;
    // Any thread.
    virtual void request_repaint() = 0;
};

// What the App needs from the world at creation; tests replace the devices and the yt-dlp lookup.
struct AppEnvironment {
    std::function<DeviceLists()> list_devices;
    std::function<tl::expected<std::unique_ptr<Engine>, std::string>(
        std::shared_ptr<EngineShared>, const std::optional<std::string>&, const std::optional<std::string>&)>
        start_engine;
    // Finds yt-dlp, reads its version and finds a JavaScript runtime. Run on a job thread at start
    // and after each install, so no frame waits for it; absent in tests that need no yt-dlp.
    std::function<ToolCheck()> check_tools;
    std::shared_ptr<Waker> waker;
    // The program's arguments after its name; the first one, if any, is a file to load and play.
    std::vector<std::string> args;

    // The real devices and the real yt-dlp lookup.
    static AppEnvironment system(std::shared_ptr<Waker> waker, std::vector<std::string> args);
};

// A file dropped on the window this frame.
struct DroppedFile {
    std::filesystem::path path;
};

struct App {
    explicit App(AppEnvironment env);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Fields in declared order, as the rest of the program names them.
    Channel<JobEvent>::Sender jobs_tx;
    Channel<JobEvent>::Receiver jobs_rx;
    std::unique_ptr<Engine> engine;
    std::string title;
    std::string search_text;
    std::vector<YtHit> yt_hits;
    std::string lyrics_query;
    std::string lyrics_status;
    std::vector<LrcHit> lyric_hits;
    std::vector<std::string> input_devices;
    std::vector<std::string> output_devices;
    std::optional<std::string> busy;
    std::optional<std::string> status;
    std::optional<std::filesystem::path> ytdlp_path;
    std::optional<Lyrics> lyrics;
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    bool seek_dragging = false;
    float seek_drag_value = 0.0f;
    std::shared_ptr<Waker> ctx;
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<const DecodedTrack> track;
    float lyrics_offset = 0.0f;
    bool append_inst = true;
    bool lyrics_searching = false;
    // Percent of the running download, shown after the busy text; absent when none is known.
    std::optional<int> download_percent;

    // yt-dlp's health and JavaScript runtime, its notices, and cancelling its jobs.
    bool tools_checked = false;  // the start-up check has reported
    YtdlpState ytdlp_state = YtdlpState::missing;
    std::string ytdlp_version;  // as yt-dlp printed it
    std::optional<JsRuntime> js_runtime;
    std::optional<YtdlpNotice> ytdlp_notice;  // one line in the picker; cleared by the next run
    CancelFlag running_cancel;  // the cancellable job (search, download, install) that owns busy

    // Whose result is whose: each track load, lyrics search and lyrics file read takes the next
    // number of its kind, and its job hands the number back with the result. A result that an
    // action started later has overtaken is dropped (a track load older than the shown track, a
    // lyrics answer for an earlier search or an earlier song, lyrics read before the song arrived).
    std::uint64_t load_serial = 0;           // the latest track load started
    std::uint64_t shown_load = 0;            // the load of the track shown now
    std::uint64_t lyrics_search_serial = 0;  // the latest lyrics search; older answers are dropped
    std::uint64_t lyrics_file_serial = 0;    // the latest lyrics file read; older reads are dropped

    // Output device loss: the running engine replaced the one whose device went away. A second
    // loss in a row (the system default failing as well) is then shown, not retried.
    bool engine_replaced_after_loss = false;

    // Stops the running engine and starts a new one for input_device and output_device.
    void restart_engine();
    // Job starters (they update the App, then start a job thread).
    void load_file(const std::filesystem::path& path);
    void start_lyrics_search(bool automatic);
    void start_video_search(const std::string& query);
    void start_download(const YtHit& hit);
    // Installs yt-dlp (when absent, stale or broken) and deno (when no runtime is usable).
    void start_ytdlp_install();
    // Installs deno alone, for a fresh yt-dlp without a runtime.
    void start_deno_install();
    // Ends the cancellable job that owns busy: its child or download stops, busy goes at once.
    void cancel_running_job();
    // Whether the picker should offer "업데이트": yt-dlp is stale or broken, or a run said so.
    bool ytdlp_update_offered() const;
    // How the jobs run yt-dlp: the program and, when this yt-dlp takes it, the runtime.
    YtdlpRun ytdlp_run() const;
    // Reads, decodes and parses a lyrics file into lyrics on a job; the result, applied by the frame
    // update, reports on lyrics_status or status.
    void load_lyrics_file(const std::filesystem::path& path);

    // Frame update steps that run before the panels; the window loop calls them in this order.
    void apply_job_events();
    void take_dropped_files(const std::vector<DroppedFile>& files);
    // space_pressed: the Space key was pressed this frame while no widget had keyboard focus.
    void apply_space_shortcut(bool space_pressed);
    void apply_end_of_song_rewind();
    // When the output device has gone away: say so on status and move to the system default device
    // at the same position.
    void watch_output_device();

    // Transport actions shared by the panels.
    double track_length_s() const { return track ? track->length_s() : 0.0; }
    void send_seek(double position_s);

private:
    App(AppEnvironment env, std::pair<Channel<JobEvent>::Sender, Channel<JobEvent>::Receiver> channel);
    void apply(job::TrackLoaded&& event);
    void apply(job::Failed&& event);
    void apply(job::SearchResults&& event);
    void apply(job::YtDlpReady&& event);
    void apply(job::LyricsHits&& event);
    void apply(job::LyricsFailed&& event);
    void apply(job::DownloadProgress&& event);
    void apply(job::ToolsChecked&& event);
    void apply(job::YtdlpNoticed&& event);
    void apply(job::InstallProgress&& event);
    void apply(job::Cancelled&& event);
    void start_install(InstallPlan plan);
    // A job that does not take cancel requests now owns busy.
    void release_cancel() { running_cancel.reset(); }
    void apply(job::LyricsFileRead&& event);

    AppEnvironment env_;
};

// The title a local file gets: the file name without its last extension; a name whose only dot is
// its first character, and "..", stay whole.
std::string title_from_path(const std::filesystem::path& path);
// The lyrics file that would lie beside a song: same folder and stem, extension "lrc".
std::filesystem::path sibling_lyrics_path(const std::filesystem::path& path);
// The extension of a file name for the drop rule (text after the last dot; none for a name that
// starts with its only dot, or "..").
std::string file_extension(const std::filesystem::path& path);
