#include "app/jobs.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "base/utf8.h"
#include "decode/decode_file.h"
#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"
#include "lyrics/ultrastar.h"
#include "platform/file_manager.h"
#include "platform/free_memory.h"
#include "platform/regular_file.h"
#include "session/song_memory.h"
#include "ytdlp/download.h"
#include "ytdlp/installer.h"
#include "ytdlp/search.h"

namespace {

// Runs work on a detached thread; work returns the one event to send. An exception that escapes
// work becomes refused(message) as well, so the thread always ends with its one event. If the
// system refuses the thread, the failure comes back the same way so the UI never waits in vain.
template <class Work, class Refused>
void spawn(JobSender tx, std::shared_ptr<Waker> waker, Work work, Refused refused) {
    try {
        std::thread([tx, waker, work = std::move(work), refused]() mutable {
            try {
                JobEvent event = run_job_work(work, refused);
                tx.send(std::move(event));  // fails only when the App is gone; then the event is dropped
                if (waker) waker->request_repaint();
            } catch (...) {
                // Not even the failure could be queued (no memory left): nothing more can be told.
            }
        }).detach();
    } catch (const std::exception& e) {
        tx.send(refused(std::string("작업을 시작할 수 없어요: ") + e.what()));
        if (waker) waker->request_repaint();
    }
}

JobEvent failed(std::string message) {
    return job::Failed{std::move(message)};
}

bool is_cancelled(const CancelFlag& cancel) {
    return cancel && cancel->load();
}

// A failed step's event: a cancel ends quietly (the UI already let go of the job).
JobEvent cancellable_failure(const CancelFlag& cancel, std::string message) {
    if (is_cancelled(cancel) || message == YTDLP_CANCELLED) return job::Cancelled{};
    return job::Failed{std::move(message)};
}

// An event that is not the job's last (progress, a notice): sent at once, with a repaint.
void send_now(const JobSender& tx, const std::shared_ptr<Waker>& waker, JobEvent event) {
    tx.send(std::move(event));
    if (waker) waker->request_repaint();
}

// Whether the file at path is a song file with sung notes (read only as far as its header).
bool is_ultrastar_file(const std::filesystem::path& path) {
    auto head = read_regular_file(path, 64 * 1024);
    return head && looks_like_ultrastar(head->bytes);
}

// A song file with sung notes names its audio: that audio plays, with the file's lyrics and notes.
// Any other song without a lyrics file beside it may have such a song file beside it (same name,
// ".txt"), whose lyrics and notes it then takes.
JobEvent decode_into_event(const std::filesystem::path& path, std::string title,
                           std::optional<std::filesystem::path> lyrics_path, std::uint64_t load,
                           std::string memory_key = {}, std::uint64_t queue_entry = 0) {
    std::filesystem::path audio = path;
    if (ascii_lower(file_extension(path)) == "txt" && is_ultrastar_file(path)) {
        auto song = read_ultrastar_file(path);
        if (!song) return job::Failed{std::move(song.error()), queue_entry};
        auto found = ultrastar_audio_path(path, *song);
        if (!found) return job::Failed{std::move(found.error()), queue_entry};
        audio = std::move(*found);
        if (!song->title.empty())
            title = song->artist.empty() ? song->title : song->artist + " - " + song->title;
        lyrics_path = path;
    } else if (!lyrics_path) {
        std::filesystem::path beside = path;
        beside.replace_extension(".txt");
        if (beside != path && is_ultrastar_file(beside)) lyrics_path = std::move(beside);
    }
    auto decoded = decode_file(audio);
    // The decoder's own buffers (demuxer, codec, packets) are free again; the song is what stays.
    return_free_memory();
    if (!decoded) return job::Failed{std::move(decoded.error()), queue_entry};
    return job::TrackLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded)),
                            std::move(title),
                            std::move(lyrics_path),
                            load,
                            std::move(memory_key),
                            queue_entry};
}

}  // namespace

JobEvent run_job_work(const std::function<JobEvent()>& work,
                      const std::function<JobEvent(std::string)>& failure) {
    std::string message;
    try {
        return work();
    } catch (const std::bad_alloc&) {
        message = "메모리가 부족해 작업을 끝내지 못했어요";
    } catch (const std::exception& e) {
        message = std::string("작업 중 오류: ") + e.what();
    } catch (...) {
        message = "작업 중 알 수 없는 오류";
    }
    // One line: a library's text may hold line breaks.
    for (char& ch : message) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return failure(std::move(message));
}

void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title,
                    std::optional<std::filesystem::path> lyrics_path, std::uint64_t load,
                    std::string memory_key, std::uint64_t queue_entry) {
    spawn(
        tx, waker,
        [path = std::move(path), title = std::move(title), lyrics_path = std::move(lyrics_path), load,
         memory_key = std::move(memory_key), queue_entry]() mutable {
            return decode_into_event(path, std::move(title), std::move(lyrics_path), load,
                                     std::move(memory_key), queue_entry);
        },
        [queue_entry](std::string message) -> JobEvent {
            return job::Failed{std::move(message), queue_entry};
        });
}

void spawn_kept_state_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path config_dir,
                          std::filesystem::path state_dir, ProgramSettings base) {
    spawn(
        tx, waker,
        [config_dir = std::move(config_dir), state_dir = std::move(state_dir),
         base = std::move(base)]() -> JobEvent { return read_kept_state(config_dir, state_dir, base); },
        // A thread that could not be had, or a failure inside: the defaults, so nothing waits for ever.
        [](std::string message) -> JobEvent {
            job::KeptStateRead read;
            read.notices.push_back(std::move(message));
            read.failed = true;
            return read;
        });
}

void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, YtHit hit,
                        CancelFlag cancel, std::uint64_t load) {
    spawn(
        tx, waker,
        [tx, waker, run = std::move(run), hit = std::move(hit), cancel, load]() mutable -> JobEvent {
            run.cancel = cancel;
            run.on_notice = [&](const YtdlpNotice& notice) {
                send_now(tx, waker, job::YtdlpNoticed{notice});
            };
            // Progress travels as its own small events while the download runs.
            const auto progress = [&](int percent) { send_now(tx, waker, job::DownloadProgress{percent}); };
            std::error_code ec;
            const bool was_cached = std::filesystem::exists(cache_file_path(hit), ec);
            auto file = download_audio(run, hit, progress);
            if (!file) return cancellable_failure(cancel, std::move(file.error()));
            auto decoded = decode_file(*file);
            if (!decoded) {
                // A file that does not decode would fail the same way from the cache every time.
                std::filesystem::remove(*file, ec);
                if (was_cached && !is_cancelled(cancel)) {
                    file = download_audio(run, hit, progress);
                    if (!file) return cancellable_failure(cancel, std::move(file.error()));
                    decoded = decode_file(*file);
                    if (!decoded) std::filesystem::remove(*file, ec);
                }
            }
            if (is_cancelled(cancel)) return job::Cancelled{};
            if (!decoded) return job::Failed{std::move(decoded.error())};
            return job::TrackLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded)), hit.title,
                                    std::nullopt, load, song_key_for_video(hit.id)};
        },
        failed);
}

void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, std::string query,
                            CancelFlag cancel) {
    spawn(
        tx, waker,
        [tx, waker, run = std::move(run), query = std::move(query), cancel]() mutable -> JobEvent {
            run.cancel = cancel;
            run.on_notice = [&](const YtdlpNotice& notice) {
                send_now(tx, waker, job::YtdlpNoticed{notice});
            };
            auto hits = search_videos(run, query);
            if (!hits) return cancellable_failure(cancel, std::move(hits.error()));
            if (is_cancelled(cancel)) return job::Cancelled{};
            return job::SearchResults{std::move(*hits)};
        },
        failed);
}

void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker, InstallPlan plan, CancelFlag cancel,
                       std::function<ToolCheck()> check) {
    spawn(
        tx, waker,
        [tx, waker, plan, cancel, check = std::move(check)]() -> JobEvent {
            InstallControl control;
            control.cancel = cancel;
            std::string busy = BUSY_YTDLP_INSTALL;
            control.on_percent = [&](int percent) {
                send_now(tx, waker, job::InstallProgress{busy, percent});
            };
            std::optional<std::string> failure;
            if (plan.ytdlp) {
                auto installed = install_ytdlp(control);
                if (!installed) failure = std::move(installed.error());
            }
            if (!failure && plan.deno) {
                busy = BUSY_DENO_INSTALL;
                send_now(tx, waker, job::InstallProgress{busy, 0});
                auto installed = install_deno(control);
                if (!installed) failure = std::move(installed.error());
            }
            // Whatever happened, the state is looked at again: a finished first step counts.
            job::ToolsChecked checked{check ? check() : ToolCheck{}, true, std::move(failure)};
            if (is_cancelled(cancel)) checked.failure.reset();
            return checked;
        },
        failed);
}

void spawn_tools_check_job(JobSender tx, std::shared_ptr<Waker> waker, std::function<ToolCheck()> check) {
    spawn(
        tx, waker,
        [check = std::move(check)]() -> JobEvent {
            return job::ToolsChecked{check(), false, {}};
        },
        [](std::string) -> JobEvent { return job::ToolsChecked{}; });
}

void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic,
                             std::uint64_t search) {
    spawn(
        tx, waker,
        [text = std::move(text), automatic, search]() -> JobEvent {
            auto hits = search_lyrics(text);
            if (!hits) return job::LyricsFailed{std::move(hits.error()), search};
            return job::LyricsHits{std::move(*hits), automatic, search};
        },
        [search](std::string message) -> JobEvent {
            return job::LyricsFailed{std::move(message), search};
        });
}

void spawn_lyrics_file_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path,
                           std::uint64_t request) {
    spawn(
        tx, waker,
        [path = std::move(path), request]() -> JobEvent {
            return job::LyricsFileRead{read_lyrics_file(path), request};
        },
        [request](std::string message) -> JobEvent {
            return job::LyricsFileRead{tl::unexpected(std::move(message)), request};
        });
}

void spawn_queue_download_job(JobSender tx, std::shared_ptr<Waker> waker, YtdlpRun run, std::uint64_t entry,
                              YtHit hit, CancelFlag cancel) {
    spawn(
        tx, waker,
        [tx, waker, run = std::move(run), entry, hit = std::move(hit), cancel]() mutable -> JobEvent {
            run.cancel = cancel;
            run.time_limit = std::chrono::milliseconds(QUEUE_DOWNLOAD_LIMIT);
            auto file = download_audio(run, hit, [&](int percent) {
                tx.send(job::QueueDownloadProgress{entry, percent});
                if (waker) waker->request_repaint();
            });
            if (!file) return job::QueueDownloadFailed{entry, std::move(file.error())};
            return job::QueueDownloaded{entry, std::move(*file)};
        },
        [entry](std::string message) -> JobEvent {
            return job::QueueDownloadFailed{entry, std::move(message)};
        });
}

void spawn_queue_lyrics_job(JobSender tx, std::shared_ptr<Waker> waker, std::uint64_t entry,
                            std::string text) {
    spawn(
        tx, waker,
        [entry, text = std::move(text)]() -> JobEvent {
            auto hits = search_lyrics(text);
            // A failed look-up ahead leaves nothing: the song searches again when it loads.
            if (!hits) return job::QueueLyrics{entry, {}, false};
            return job::QueueLyrics{entry, std::move(*hits), true};
        },
        [entry](std::string) -> JobEvent {
            return job::QueueLyrics{entry, {}, false};
        });
}

void spawn_take_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path) {
    spawn(
        tx, waker,
        [path = std::move(path)]() -> JobEvent {
            auto decoded = decode_file(path);
            if (!decoded) return job::TakeFailed{"녹음을 열 수 없어요: " + decoded.error()};
            return job::TakeLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded))};
        },
        [](std::string message) -> JobEvent { return job::TakeFailed{std::move(message)}; });
}

void spawn_open_folder_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path folder) {
    // Sends an event only when the folder could not be shown.
    try {
        std::thread([tx, waker, folder = std::move(folder)] {
            if (auto opened = open_in_file_manager(folder); !opened) {
                tx.send(job::TakeFailed{"폴더를 열 수 없어요: " + opened.error()});
                if (waker) waker->request_repaint();
            }
        }).detach();
    } catch (const std::system_error& e) {
        tx.send(job::TakeFailed{std::string("폴더를 열 수 없어요: ") + e.what()});
    }
}

void spawn_song_scan_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path file,
                         std::shared_ptr<SongLibrary> scanner, std::vector<std::filesystem::path> folders) {
    spawn(
        tx, waker,
        [file = std::move(file), scanner = std::move(scanner),
         folders = std::move(folders)]() mutable -> JobEvent {
            job::SongFolderScanned event{ScanReport{}, std::nullopt, 0, std::move(scanner)};
            if (!event.scanner) {
                auto opened = SongLibrary::open(file);
                if (!opened) {
                    event.report = tl::unexpected(std::move(opened.error()));
                    return event;
                }
                event.notice = std::move(opened->notice);
                event.scanner = std::make_shared<SongLibrary>(std::move(opened->library));
            }
            event.report = event.scanner->rescan(folders);
            if (auto count = event.scanner->count()) event.songs = *count;
            return event;
        },
        [](std::string message) -> JobEvent {
            return job::SongFolderScanned{tl::unexpected(std::move(message)), std::nullopt, 0, nullptr};
        });
}
