/*
 * Maps each hit to one .m4a file in app_data_dir's cache folder and fills it with yt-dlp only when
 * it is absent. download_audio checks for the file, claims its path in a process-wide set so that
 * one thread per file runs yt-dlp, checks again, and then has yt-dlp write into a fresh work
 * folder inside the cache. The finished file is renamed into place. On every return, the Claim and
 * WorkFolder destructors release the path and delete the work folder.
 */
#include "ytdlp/download.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "base/file_system.h"
#include "platform/app_dirs.h"
#include "platform/env_settings.h"
#include "platform/http.h"
#include "ytdlp/contract.h"

namespace fs = std::filesystem;

namespace {

// Returned when yt-dlp reported success but the file it was told to write is not in the work
// folder.
constexpr const char* MISSING_FILE = "받은 파일을 찾을 수 없어요";

fs::path cache_dir() {
    return app_data_dir() / "cache";
}

// Only ASCII letters, digits, "-" and "_" stay; anything else becomes "_".
std::string file_name_part(const std::string& text) {
    std::string name;
    for (char ch : text) {
        const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '_';
        // Works on bytes: each byte of a multi-byte UTF-8 character fails every test, so one such
        // character becomes several underscores; "a/b.c" becomes "a_b_c".
        name.push_back(kept ? ch : '_');
    }
    return name;
}

std::string cache_file_name(const std::string& id) {
    return file_name_part(id) + ".m4a";
}

std::string lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

// An empty extractor counts as YouTube, so an id-only hit, as the id-only download_audio builds,
// gets the plain "<id>.m4a" name.
bool is_youtube(const YtHit& hit) {
    const std::string extractor = lower(hit.extractor);
    return extractor.empty() || extractor == "youtube";
}

bool is_web_address(const std::string& text) {
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

// A folder of its own inside the cache for one run of yt-dlp, removed with everything in it when
// the download ends in any way.
class WorkFolder {
  public:
    // The random suffix keeps two runs with the same stem apart; sweep_stale_downloads finds
    // leftovers by the ".download-" prefix.
    explicit WorkFolder(const fs::path& cache, const std::string& name) {
        std::random_device random;
        path_ = cache / (".download-" + name + "-" + std::to_string(random()));
        std::error_code ignored;
        fs::create_directories(path_, ignored);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Cache files that some thread of this process is downloading right now. Two ids can share a file
// ("a/b" and "a_b"), so the file path is the key.
class DownloadsInFlight {
  public:
    // Waits until no other thread downloads path, then claims it for the caller.
    void claim(const fs::path& path) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is rechecked on every wake-up, so a wake for another path sends the thread
        // back to sleep; the insert follows under the same lock, leaving no gap for another
        // claimer.
        released_.wait(lock, [&] { return paths_.count(path) == 0; });
        paths_.insert(path);
    }
    void release(const fs::path& path) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            paths_.erase(path);
        }
        // notify_all because waiters may be waiting on different paths.
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<fs::path> paths_;
};

DownloadsInFlight downloads_in_flight;

class Claim {
  public:
    explicit Claim(fs::path path) : path_(std::move(path)) { downloads_in_flight.claim(path_); }
    ~Claim() { downloads_in_flight.release(path_); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

  private:
    fs::path path_;
};

}  // namespace

fs::path cache_file_path(const std::string& id) {
    return cache_dir() / cache_file_name(id);
}

fs::path cache_file_path(const YtHit& hit) {
    if (is_youtube(hit)) return cache_file_path(hit.id);
    // Example: extractor "ExampleSite", id "12/3" gives "examplesite.12_3.m4a".
    return cache_dir() / (file_name_part(lower(hit.extractor)) + "." + cache_file_name(hit.id));
}

std::string download_address(const YtHit& hit) {
    if (is_web_address(hit.webpage_url)) return hit.webpage_url;
    return env_or("TUNEVOX_VIDEO_URL", "https://www.youtube.com") +
           "/watch?v=" + url_encode_query_value(hit.id);
}

tl::expected<fs::path, std::string> download_audio(const fs::path& ytdlp_path, const std::string& id,
                                                   const std::function<void(int)>& on_percent,
                                                   std::shared_ptr<const std::atomic<bool>> cancel,
                                                   std::optional<std::chrono::milliseconds> time_limit) {
    // Only the id is set, so the extractor is empty and the hit uses the YouTube cache name and
    // watch address.
    YtHit hit;
    hit.id = id;
    YtdlpRun run{ytdlp_path, std::nullopt, std::move(cancel), {}};
    run.time_limit = time_limit;
    return download_audio(run, hit, on_percent);
}

tl::expected<fs::path, std::string> download_audio(const YtdlpRun& run, const YtHit& hit,
                                                   const std::function<void(int)>& on_percent,
                                                   std::chrono::milliseconds stall_limit) {
    const fs::path folder = cache_dir();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const fs::path file = cache_file_path(hit);
    if (path_exists(file)) return file;

    const Claim claim(file);
    // An earlier download of the same file may have finished while this one waited.
    if (path_exists(file)) return file;

    // Example: target "examplesite.12_3.m4a" gives a folder ".download-examplesite.12_3-<random>".
    const WorkFolder work(folder, file.stem().string());
    const fs::path written = work.path() / file.filename();
    if (auto ran = run_ytdlp_download(run, written, download_address(hit), on_percent, stall_limit); !ran) {
        return tl::unexpected(ran.error());
    }
    if (!path_exists(written)) return tl::unexpected(std::string(MISSING_FILE));
    std::error_code ec;
    // The work folder lies inside the cache folder, so the file only moves between folders of one
    // tree; on failure it stays behind and is deleted with the work folder.
    fs::rename(written, file, ec);
    if (ec) return tl::unexpected(ec.message());
    return file;
}
