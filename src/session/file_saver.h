#pragma once
// The writer thread of the program's own files. The UI thread hands over the newest bytes of a file
// and goes on; the thread writes each file atomically (platform/atomic_file), the newest bytes only
// when several arrive before it gets to a file. A failed write is one line on stderr and a message
// for the window; the next save tries again. Dropping the saver writes what is still pending, then ends the
// thread.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class FileSaver {
  public:
    FileSaver();
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    // UI thread (any thread). Never waits for the disk.
    void save(const std::filesystem::path& path, std::string bytes);
    // Any thread but the saver's. Waits until everything handed over so far is on disk.
    void flush();
    // The latest failed write's finished message since the last call ("저장하지 못했어요: …"), or
    // nothing. Any thread; the window shows it.
    std::optional<std::string> take_failure();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::filesystem::path, std::string> pending_;
    bool writing_ = false;
    std::optional<std::string> failure_;
    bool stopping_ = false;
    std::thread thread_;
};
