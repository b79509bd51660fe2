/*
 * Writes files on one background thread: save stores bytes by path in pending_, so a newer save of
 * a path not yet written replaces the older bytes. The thread takes one entry under mutex_, writes
 * it with the lock released and sets writing_ meanwhile, so flush waits on idle_ until pending_ is
 * empty and no write is running.
 */
#include "session/file_saver.h"

#include <cstdio>
#include <utility>

#include "platform/atomic_file.h"

FileSaver::FileSaver() : thread_([this] { run(); }) {}

FileSaver::~FileSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();  // writes what is pending first
}

void FileSaver::save(const std::filesystem::path& path, std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        pending_[path] = std::move(bytes);
    }
    wake_.notify_all();
}

void FileSaver::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

std::optional<std::string> FileSaver::take_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
}

void FileSaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Stopping returns only once pending_ is empty, so saves made before destruction are still
        // written.
        if (pending_.empty()) {
            if (stopping_) return;
            continue;
        }
        auto node = pending_.extract(pending_.begin());
        writing_ = true;
        lock.unlock();
        auto written = write_file_atomically(node.key(), node.mapped());
        if (!written) std::fprintf(stderr, "tunevox: 저장하지 못했어요: %s\n", written.error().c_str());
        lock.lock();
        if (!written) failure_ = "저장하지 못했어요: " + written.error();
        writing_ = false;
        if (pending_.empty()) idle_.notify_all();
    }
}
