#pragma once
// Background jobs: each runs on a short-lived detached thread that owns its inputs, sends exactly
// one JobEvent, asks the UI for a repaint and ends. Started from the UI thread by the App.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/job_channel.h"
#include "app/job_event.h"

class Waker;
using JobSender = Channel<JobEvent>::Sender;

// The body of every job thread: work's event, or, when an exception escapes work, failure() of a
// one-line message saying so. Nothing is thrown out of it (unless failure itself throws).
JobEvent run_job_work(const std::function<JobEvent()>& work,
                      const std::function<JobEvent(std::string)>& failure);

// load: the App's load serial, handed back in TrackLoaded with the sibling lyrics path; memory_key
// and queue_entry travel into the TrackLoaded event (or the Failed one, for the entry).
void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title,
                    std::optional<std::filesystem::path> lyrics_path = std::nullopt, std::uint64_t load = 0,
                    std::string memory_key = {}, std::uint64_t queue_entry = 0);
// The busy texts of an install's two steps.
inline constexpr const char* BUSY_YTDLP_INSTALL = "yt-dlp 설치 중…";
inline constexpr const char* BUSY_DENO_INSTALL = "deno 설치 중…";

// A cancellable job's flag: the UI sets it, the job stops its child or download and ends with
// job::Cancelled.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What an install does: yt-dlp, deno or both; check runs afterwards (on the job thread) to report
// the new state.
struct InstallPlan {
    bool ytdlp = true;
    bool deno = false;
};

// run carries the yt-dlp program and runtime; the job adds its cancel flag and notice reporting.
void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, YtHit hit,
                        CancelFlag cancel, std::uint64_t load = 0);
void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, std::string query,
                            CancelFlag cancel);
void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker, InstallPlan plan, CancelFlag cancel,
                       std::function<ToolCheck()> check);
// The start-up look at yt-dlp and the JavaScript runtime; sends job::ToolsChecked.
void spawn_tools_check_job(JobSender tx, std::shared_ptr<Waker> waker, std::function<ToolCheck()> check);
void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic,
                             std::uint64_t search = 0);
// Reads a lyrics file (only a regular file) and sends LyricsFileRead with request.
void spawn_lyrics_file_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path,
                           std::uint64_t request);

// The memory files (settings, song memory, queue) read at start, off the UI thread; base is the
// settings a missing or partly read file starts from. read_kept_state is the reading itself.
job::KeptStateRead read_kept_state(const std::filesystem::path& config_dir,
                                   const std::filesystem::path& state_dir, const ProgramSettings& base);
void spawn_kept_state_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path config_dir,
                          std::filesystem::path state_dir, ProgramSettings base);

// Reservation queue: downloads a reserved video into the cache (no decoding), run as every other
// yt-dlp run of the App (App::ytdlp_run: the runtime, and the contract's fixed options and stall
// limit); looks lyrics up ahead. It ends when cancel is set (the entry left the list) or after
// QUEUE_DOWNLOAD_LIMIT, so one stuck download never holds the later reservations.
inline constexpr std::chrono::minutes QUEUE_DOWNLOAD_LIMIT{30};
void spawn_queue_download_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, std::uint64_t entry,
                              YtHit hit, CancelFlag cancel);
void spawn_queue_lyrics_job(JobSender tx, std::shared_ptr<Waker> waker, std::uint64_t entry,
                            std::string text);
// Recording: decodes a take for "들어보기"; shows a folder in the file manager.
void spawn_take_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path);
void spawn_open_folder_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path folder);

// Song folder: opens the database at file (checking it, making it anew when damaged) unless scanner
// holds a connection already, brings it up to date with folders and sends SongFolderScanned.
void spawn_song_scan_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path file,
                         std::shared_ptr<SongLibrary> scanner, std::vector<std::filesystem::path> folders);
