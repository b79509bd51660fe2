#include "ytdlp/download.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "base/file_system.h"
#include "platform/app_dirs.h"
#include "platform/env_settings.h"
#include "platform/http.h"
#include "ytdlp/contract.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* MISSING_FILE = "받은 파일을 찾을 수 없어요";

fs::path cache_dir() {
    return app_data_dir() / "cache";
}

std::string cache_file_name(const std::string& id) {
    std::string name;
    for (char ch : id) {
        const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '_';
        name.push_back(kept ? ch : '_');
    }
    return name + ".m4a";
}

// Cache files that some thread of this process is downloading right now. Two ids can share a file
// ("a/b" and "a_b"), so the file path is the key.
class DownloadsInFlight {
  public:
    // Waits until no other thread downloads path, then claims it for the caller.
    void claim(const fs::path& path) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [&] { return paths_.count(path) == 0; });
        paths_.insert(path);
    }
    void release(const fs::path& path) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            paths_.erase(path);
        }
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

tl::expected<fs::path, std::string> download_audio(const fs::path& ytdlp_path, const std::string& id,
                                                   const std::function<void(int)>& on_percent) {
    const fs::path folder = cache_dir();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const fs::path file = folder / cache_file_name(id);
    if (path_exists(file)) return file;

    const Claim claim(file);
    // An earlier download of the same file may have finished while this one waited.
    if (path_exists(file)) return file;

    const std::string watch_address =
        env_or("TUNEVOX_VIDEO_URL", "https://www.youtube.com") + "/watch?v=" + url_encode_query_value(id);
    if (auto ran = run_ytdlp_download(ytdlp_path, file, watch_address, on_percent); !ran) {
        return tl::unexpected(ran.error());
    }
    if (!path_exists(file)) return tl::unexpected(std::string(MISSING_FILE));
    return file;
}
