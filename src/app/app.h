#pragma once
// App: the application object. It holds all UI state, the running Engine, the JobEvent channel and
// the EngineShared handle, and runs the per-frame update. It lives on the UI thread only; job
// threads reach it only through the channel, audio threads only through EngineShared and the
// engine's command channel.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/job_channel.h"
#include "app/job_event.h"
#include "decode/decoded_track.h"
#include "engine/engine.h"
#include "engine/engine_shared.h"
#include "lyrics/lyrics_search.h"
#include "lyrics/lyrics.h"
#include "record/recording.h"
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
    std::function<std::optional<std::filesystem::path>()> locate_ytdlp;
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
    std::optional<std::filesystem::path> pending_lyrics_path;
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

    // Recording ("녹음"): the take being recorded, or finishing after its stop; the last finished
    // take; whether the dry voice goes to a file of its own; how many takes this run started (the
    // tap's take numbers); the last take decoded for "들어보기", and whether it is playing.
    std::unique_ptr<Recording> recording;
    bool recording_stopped = false;
    std::optional<std::filesystem::path> last_take;
    bool record_dry_voice = false;
    std::uint32_t record_takes = 0;
    std::shared_ptr<const DecodedTrack> take_preview;
    bool take_loading = false;
    bool take_playing = false;

    // Stops the running engine and starts a new one for input_device and output_device.
    void restart_engine();
    // Job starters (they update the App, then start a job thread).
    void load_file(const std::filesystem::path& path);
    void start_lyrics_search(bool automatic);
    void start_video_search(const std::string& query);
    void start_download(const YtHit& hit);
    void start_ytdlp_install();
    // Reads, decodes and parses a lyrics file into lyrics; reports on lyrics_status or status.
    void load_lyrics_file(const std::filesystem::path& path);

    // Frame update steps that run before the panels; the window loop calls them in this order.
    void apply_job_events();
    void take_dropped_files(const std::vector<DroppedFile>& files);
    // space_pressed: the Space key was pressed this frame while no widget had keyboard focus.
    void apply_space_shortcut(bool space_pressed);
    void apply_end_of_song_rewind();

    // Recording. toggle_recording starts a take at the current position (playing the song if it
    // was paused) or stops the running one; Ctrl+R does the same.
    void toggle_recording();
    void stop_recording();
    void apply_record_shortcut(bool pressed);
    // Frame update, after the end-of-song rewind: a pause or the song's end stops the take; a
    // finished take becomes the last take, a failed one says why on the status line; the end of
    // "들어보기" is noticed.
    void update_recording();
    bool is_recording() const { return recording && !recording_stopped; }
    // "들어보기": plays the last take through the output in place of the paused song, or stops it.
    void toggle_take_playback();
    void stop_take_playback();
    // "폴더 열기": the recordings folder in the file manager.
    void open_recordings_folder();
    // The folder takes go to: the music folder's "tunevox", else the home folder's.
    static std::optional<std::filesystem::path> recordings_folder();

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
    void apply(job::TakeLoaded&& event);
    void apply(job::TakeFailed&& event);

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
