#pragma once
// App: the application object. It holds all UI state, the running Engine, the JobEvent channel and
// the EngineShared handle, and runs the per-frame update. It lives on the UI thread only; job
// threads reach it only through the channel, audio threads only through EngineShared and the
// engine's command channel.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/input_device_watch.h"
#include "app/latency_check_state.h"
#include "app/job_channel.h"
#include "app/job_event.h"
#include "app/jobs.h"
#include "app/pitch_state.h"
#include "app/song_folder_state.h"
#include "decode/decoded_track.h"
#include "engine/engine.h"
#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"
#include "platform/pipewire_audio.h"
#include "record/recording.h"
#include "rt/engine_shared.h"
#include "session/file_saver.h"
#include "session/program_settings.h"
#include "session/song_memory.h"
#include "session/song_queue.h"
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
    // The duplex audio layer's quantum in frames, for engines started from now on; absent where the
    // layer has none (SDL, tests), and then the device settings do not offer "지연 시간".
    std::function<void(unsigned)> set_latency_frames;
    std::shared_ptr<Waker> waker;
    // The audio layer's device change count (AudioDeviceFacility::device_changes); when it moves, the
    // device lists are read again. Absent: the lists change only when a combo opens.
    std::function<std::uint64_t()> device_changes;
    // The program's arguments after its name; the first one, if any, is a file to load and play,
    // the others are reserved in order.
    std::vector<std::string> args;
    // Where the settings, the per-song memory and the queue are kept between runs; without them
    // (tests, TUNEVOX_NO_MEMORY=1, "--no-memory") nothing is read or written.
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> state_dir;
    // Listing the devices and opening their streams takes a sound server a while (a tenth of a
    // second and more): the window has its first frame drawn first and then calls start_devices.
    // Off (tests): the App starts them as it is made.
    bool devices_after_first_frame = false;
    // The song folder's database; without it (tests, no memory) the section scans nothing.
    std::optional<std::filesystem::path> song_library_file;

    // The real devices and the real yt-dlp lookup.
    static AppEnvironment system(std::shared_ptr<Waker> waker, std::vector<std::string> args);
    // The config folder system() would keep the memory in for these arguments, or nothing.
    static std::optional<std::filesystem::path> kept_config_dir(const std::vector<std::string>& args);
};

// A file dropped on the window this frame; on_queue when it was dropped on the reservation list.
struct DroppedFile {
    std::filesystem::path path;
    bool on_queue = false;
};

// The command-line flag that starts with the built-in defaults and keeps nothing.
inline constexpr const char* NO_MEMORY_FLAG = "--no-memory";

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
    // The track's two channels are all but the same: "목소리 줄이기" says it cannot do much.
    bool track_nearly_mono = false;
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
    // Microphone loss and return, and the device lists' hot-plug refresh.
    InputDeviceWatch input_watch;
    // "지연 확인": the speakers-to-microphone round trip.
    LatencyCheckState latency_check;

    // "지연 시간": frames per graph cycle the duplex audio layer asks for (kept with the settings).
    unsigned latency_frames = PIPEWIRE_DEFAULT_QUANTUM;
    bool latency_setting_offered() const { return bool(env_.set_latency_frames); }

    // --- Reservation queue (예약) and the per-song / program memory ---
    SongQueue queue;
    // The next reserved song starts when this time comes (the visible countdown).
    std::optional<std::chrono::steady_clock::time_point> queue_countdown_until;
    // The countdown ended (or "다음 곡" was pressed) while the next video was still downloading.
    bool queue_waiting_for_download = false;
    bool queue_download_running = false;  // the one background download job of the queue
    std::map<std::uint64_t, std::vector<LrcHit>> queue_lyrics;  // lyrics looked up ahead, by entry
    std::set<std::uint64_t> queue_lyrics_asked;
    // The list's place on screen last frame, for files dropped on it (min x, min y, max x, max y).
    std::optional<std::array<float, 4>> queue_drop_area;
    float queue_panel_height = 0.0f;  // as drawn last frame; the lyrics hit list leaves it room
    // The lyrics section without its hit list, as drawn last frame; the video hit list leaves it room.
    float lyrics_controls_height = 0.0f;
    // The current song's key in the per-song memory, the values it started with, and what the user
    // picked from the lyrics hits since.
    std::optional<std::string> song_key;
    SongSettings song_start_settings;
    std::optional<LrcHit> picked_lyrics_hit;
    std::string memory_note;  // what was restored for the current song; empty when nothing
    // "다음 곡에도 유지": a song with no memory of its own starts at the key the last song had (its
    // tempo and speed still start at 100 %). Off: such a song starts at the built-in defaults.
    bool keep_key = false;
    SongMemory song_memory;
    ProgramSettings kept_settings;  // as last written

    // A file dialog asked for by a panel; the window opens it between frames, so that its frames go on
    // while the dialog is up (a dialog opened inside a frame would stop them).
    enum class FileRequest { audio_files, lyrics_file, song_folder };
    std::optional<FileRequest> file_request;
    // The window, between frames: opens the requested dialog (while_open draws a frame) and applies
    // what the user picked. Frames drawn meanwhile cannot ask for another dialog.
    void run_file_request(const std::function<void()>& while_open);

    // Reserve (append to the list); a reservation made while nothing is loaded starts at once.
    void reserve_file(const std::filesystem::path& path);
    void reserve_video(const YtHit& hit);
    // Several files from the dialog or a drop: one file plays at once; of several, the first plays
    // when nothing is playing and the others are reserved.
    void open_audio_files(const std::vector<std::filesystem::path>& paths);
    // "다음 곡" and the end of the countdown: the current reserved song leaves, the next starts.
    void play_next_reserved();
    void cancel_countdown();
    // "비우기": the waiting songs leave the list, and a countdown to one of them ends.
    void clear_queue();
    // What the per-song memory holds for a reserved song (shown with the countdown); nothing when
    // the song has none or nothing is kept.
    std::optional<SongSettings> remembered_settings(const QueueEntry& entry) const;
    // Seconds left in the countdown (rounded up), or nothing.
    std::optional<int> countdown_left_s() const;
    // Per frame, after the end-of-song rewind: background download, lyrics ahead, countdown,
    // and the writes of the queue, the song memory and the settings when they changed.
    void update_queue_and_memory(std::chrono::steady_clock::time_point now);
    // The note's button: the current song back to the built-in defaults, and forgotten.
    void reset_song_memory();
    // Writes everything still pending now (window closing).
    void save_now();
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
    // The pitch guide and the score ("음정 가이드", "점수").
    PitchState pitch;
    // A new best score for the current song: shown, and kept in its memory.
    void keep_best_score(int score);

    // Lists the devices, lets go of remembered ones that are gone (saying so on status) and starts
    // the engine. Once; the App's creation does it unless the environment leaves it to the window.
    void start_devices();
    // The song folder ("노래 폴더"): its folders, searches and background scans.
    SongFolderState song_folder;
    // Adds a folder (made absolute; one already chosen, or a name that cannot be kept, is refused
    // on song_folder.message) or removes the folder at index; either starts a scan.
    void add_song_folder(const std::filesystem::path& folder);
    void remove_song_folder(std::size_t index);
    // Runs song_folder.query on the window's connection (a few milliseconds) into song_folder.hits.
    void search_song_folder();
    // Per frame: starts a scan when the folders changed or the last one is SONG_RESCAN_INTERVAL old.
    void update_song_folder(std::chrono::steady_clock::time_point now);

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
    // The microphone switch: the engine's input stream opens while mic_on is set and closes when
    // it is cleared; a microphone that cannot open says why on status.
    void follow_microphone();
    // When the microphone has gone away: say so on status and move to the system default microphone
    // (or none, saying so); when the device lists change, read them again and take a lost microphone
    // back once it is listed. Runs after watch_output_device.
    void watch_input_device();
    // Reads the device lists again (hot-plug, or a device combo opening).
    void refresh_device_lists();
    // "지연 확인": plays the chirp and copies the microphone; the frame update finds the chirp in the
    // copy (on a thread) and shows the round trip, or that the microphone did not hear it.
    void start_latency_check();
    void update_latency_check(std::chrono::steady_clock::time_point now);
    // The check's chirp and copy, once the microphone runs.
    void send_latency_request();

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
    void apply(job::ToolsChecked&& event);
    void apply(job::YtdlpNoticed&& event);
    void apply(job::InstallProgress&& event);
    void apply(job::Cancelled&& event);
    void start_install(InstallPlan plan);
    // A job that does not take cancel requests now owns busy.
    void release_cancel() { running_cancel.reset(); }
    void apply(job::LyricsFileRead&& event);

    void apply(job::QueueDownloadProgress&& event);
    void apply(job::QueueDownloaded&& event);
    void apply(job::QueueDownloadFailed&& event);
    void apply(job::QueueLyrics&& event);
    // Queue and memory side of a loaded song; true when it gave the song its lyrics already.
    bool begin_song(std::uint64_t queue_entry, const std::string& memory_key, bool lyrics_free);
    void song_ended();
    void start_queue_entry(const QueueEntry& entry);
    void load_kept_state();
    // Hands what changed to the saver: at once with now_or_never, else once it stayed a moment.
    void save_changes(bool now_or_never);
    SongSettings song_settings_now() const;
    ProgramSettings program_settings_now() const;
    std::string memory_key_for_file(const std::filesystem::path& path) const;

    std::unique_ptr<FileSaver> saver_;  // absent when nothing is kept
    std::uint64_t queue_saved_version_ = 0;
    std::chrono::steady_clock::time_point now_{};
    std::optional<std::chrono::steady_clock::time_point> settings_changed_at_, song_changed_at_;
    std::optional<std::string> device_warning_;
    // The queue's running download: its entry and its cancel flag.
    std::uint64_t queue_download_entry_ = 0;
    CancelFlag queue_download_cancel_;
    // Why the last engine start failed, while no engine runs.
    std::optional<std::string> engine_error_;
    // What reading the kept files skipped or set aside, shown on status once the window is up.
    std::optional<std::string> kept_notice_;
    // The memory files have been read (at once, or by their job); until then nothing is saved and
    // the devices and the songs named at start wait.
    bool kept_ready_ = false;
    bool devices_wanted_ = false;
    bool args_waiting_ = false;
    void open_start_args();
    void apply(job::KeptStateRead&& event);
    void show_kept_notice();
    bool devices_started_ = false;
    bool countdown_requested_ = false;  // a song ended; the countdown starts at the next update
    void take_back_returned_input();
    void apply(job::TakeLoaded&& event);
    void apply(job::TakeFailed&& event);
    void apply(job::SongFolderScanned&& event);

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
