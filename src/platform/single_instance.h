#pragma once
// One window per home: two programs that keep their memory in the same folder would overwrite each
// other's files. The first start takes a lock file in the user's runtime folder and listens on a
// socket beside it; a later start finds the lock taken, hands its files to the first through the
// socket and ends, as desktop programs usually do. Keyed by the folder the memory is kept in, so
// programs with other homes (or none) run side by side.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

class SingleInstance {
  public:
    // Claims the instance for key (the memory folder) with the lock and socket in folder (created
    // 0700 when missing). Nothing (the caller runs as before) when folder cannot be made private
    // or the lock cannot be taken for another reason than another holder.
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, const std::string& key);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True for the one instance; false when another holds the lock.
    bool first() const { return listen_fd_ >= 0; }

    // Another instance holds the lock: hands it paths (made absolute here) and waits for its answer
    // up to bound. The error is a finished Korean line.
    tl::expected<void, std::string> hand_over(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds bound);

    // The one instance: serves hand-overs on a thread of its own; on_handed is called there after
    // paths arrived (the window's waker).
    void serve(std::function<void()> on_handed);
    // Paths handed over since the last call, in order; nothing when no later start asked since
    // (a start without files hands over an empty list: the window comes to the front). Any thread.
    std::optional<std::vector<std::string>> take_handed();

    // The runtime folder: $XDG_RUNTIME_DIR/tunevox, else a private folder in /tmp named for the user.
    static std::filesystem::path default_folder();

  private:
    SingleInstance() = default;
    void run();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    std::thread thread_;
    std::function<void()> on_handed_;
    std::mutex mutex_;
    std::optional<std::vector<std::string>> handed_;
};
