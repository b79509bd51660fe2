#include "app/jobs.h"

#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "decode/decode_file.h"
#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"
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

JobEvent failed(std::string message) { return job::Failed{std::move(message)}; }

JobEvent decode_into_event(const std::filesystem::path& path, std::string title,
                           std::optional<std::filesystem::path> lyrics_path, std::uint64_t load) {
    auto decoded = decode_file(path);
    if (!decoded) return job::Failed{std::move(decoded.error())};
    return job::TrackLoaded{std::make_shared<const DecodedTrack>(std::move(*decoded)), std::move(title),
                            std::move(lyrics_path), load};
}

}  // namespace

void spawn_load_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path path, std::string title,
                    std::optional<std::filesystem::path> lyrics_path, std::uint64_t load) {
    spawn(
        tx, waker,
        [path = std::move(path), title = std::move(title), lyrics_path = std::move(lyrics_path),
         load]() mutable { return decode_into_event(path, std::move(title), std::move(lyrics_path), load); },
        failed);
}

void spawn_download_job(JobSender tx, std::shared_ptr<Waker> waker, std::filesystem::path ytdlp,
                        std::string id, std::string title, std::uint64_t load) {
    spawn(
        tx, waker,
        [tx, waker, ytdlp = std::move(ytdlp), id = std::move(id), title = std::move(title),
         load]() mutable -> JobEvent {
            // Progress travels as its own small events while the download runs.
            auto file = download_audio(ytdlp, id, [&](int percent) {
                tx.send(job::DownloadProgress{percent});
                if (waker) waker->request_repaint();
            });
            if (!file) return job::Failed{std::move(file.error())};
            return decode_into_event(*file, std::move(title), std::nullopt, load);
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
