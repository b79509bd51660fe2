#pragma once
// The writer thread of the program's own files. The UI thread hands over the newest bytes of a file
// and goes on; the thread writes each file atomically (platform/atomic_file), the newest bytes only
// when several arrive before it gets to a file. A failed write is one line on stderr; the next
// save tries again. Dropping the saver writes what is still pending, then ends the thread.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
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

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::filesystem::path, std::string> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
