#include "app/jobs.h"

#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "decode/decode_file.h"
#include "lyrics/lyrics_search.h"
#include "platform/file_manager.h"
#include "ytdlp/download.h"
#include "ytdlp/installer.h"
#include "ytdlp/search.h"

namespace {

// Runs work on a detached thread; work returns the one event to send. If the system refuses the
// thread, the failure comes back as refused(message) so the UI never waits for an event in vain.
template <class Work, class Refused>
void spawn(JobSender tx, std::shared_ptr<Waker> waker, Work work, Refused refused) {
    try {
        std::thread([tx, waker, work = std::move(work)]() mutable {
            JobEvent event = work();
            tx.send(std::move(event));  // fails only when the App is gone; then the event is dropped
            if (waker) waker->request_repaint();
        }).detach();
    } catch (const std::system_error& e) {
        tx.send(refused(std::string("작업을 시작할 수 없어요: ") + e.what()));
        if (waker) waker->request_repaint();
    }
}

JobEvent failed(std::string message) {
    return job::Failed{std::move(message)};
}

JobEvent decode_into_event(const std::filesystem::path& path, std::string title) {
    auto decoded = decode_file(path);
    if (!decoded) return job::Failed{std::move(decoded.error())};
    return job::TrackLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded)), std::move(title)};
}

}  // namespace

void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path,
                    std::string title) {
    spawn(
        tx, waker,
        [path = std::move(path), title = std::move(title)]() mutable {
            return decode_into_event(path, std::move(title));
        },
        failed);
}

void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                        std::string id, std::string title) {
    spawn(
        tx, waker,
        [tx, waker, ytdlp = std::move(ytdlp), id = std::move(id),
         title = std::move(title)]() mutable -> JobEvent {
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
