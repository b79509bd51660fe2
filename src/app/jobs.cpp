#include "app/jobs.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "decode/decode_file.h"
#include "lyrics/lyrics_search.h"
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

JobEvent failed(std::string message) { return job::Failed{std::move(message)}; }

JobEvent decode_into_event(const std::filesystem::path& path, std::string title) {
    auto decoded = decode_file(path);
    if (!decoded) return job::Failed{std::move(decoded.error())};
    return job::TrackLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded)), std::move(title)};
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

void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title) {
    spawn(
        tx, waker,
        [path = std::move(path), title = std::move(title)]() mutable {
            return decode_into_event(path, std::move(title));
        },
        failed);
}

void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp, std::string id,
                        std::string title) {
    spawn(
        tx, waker,
        [tx, waker, ytdlp = std::move(ytdlp), id = std::move(id), title = std::move(title)]() mutable -> JobEvent {
            // Progress travels as its own small events while the download runs.
            auto file = download_audio(ytdlp, id, [&](int percent) {
                tx.send(job::DownloadProgress{percent});
                if (waker) waker->request_repaint();
            });
            if (!file) return job::Failed{std::move(file.error())};
            return decode_into_event(*file, std::move(title));
        },
        failed);
}

void spawn_video_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                            std::string query) {
    spawn(
        tx, waker,
        [ytdlp = std::move(ytdlp), query = std::move(query)]() -> JobEvent {
            auto hits = search_videos(ytdlp, query);
            if (!hits) return job::Failed{std::move(hits.error())};
            return job::SearchResults{std::move(*hits)};
        },
        failed);
}

void spawn_install_job(JobSender tx, std::shared_ptr<Waker> waker) {
    spawn(
        tx, waker,
        []() -> JobEvent {
            auto path = install_ytdlp();
            if (!path) return job::Failed{std::move(path.error())};
            return job::YtDlpReady{std::move(*path)};
        },
        failed);
}

void spawn_lyrics_search_job(JobSender tx, std::shared_ptr<Waker> waker, std::string text, bool automatic) {
    spawn(
        tx, waker,
        [text = std::move(text), automatic]() -> JobEvent {
            auto hits = search_lyrics(text);
            if (!hits) return job::LyricsFailed{std::move(hits.error())};
            return job::LyricsHits{std::move(*hits), automatic};
        },
        [](std::string message) -> JobEvent { return job::LyricsFailed{std::move(message)}; });
}
