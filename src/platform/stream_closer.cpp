#include "platform/stream_closer.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/audio_devices.h"

namespace {
std::atomic<int> pending_closes{0};
// Long enough for a healthy PulseAudio or PipeWire close on a loaded two-core machine (tens of
// milliseconds), short enough that a stuck one does not feel like a frozen window.
std::atomic<long long> close_bound_ms{1500};
}  // namespace

bool StreamClose::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

bool StreamClose::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return done_; });
}

void StreamClose::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

std::shared_ptr<StreamClose> close_stream_apart(std::unique_ptr<AudioStream> stream,
                                                std::shared_ptr<const void> keep) {
    struct Job {
        std::unique_ptr<AudioStream> stream;
        std::shared_ptr<const void> keep;
        std::shared_ptr<StreamClose> close = std::make_shared<StreamClose>();
        void run() {
            stream.reset();
            keep.reset();
            pending_closes.fetch_sub(1);
            close->finish();
        }
    };
    auto job = std::make_shared<Job>(Job{std::move(stream), std::move(keep)});
    pending_closes.fetch_add(1);
    if (job->stream) {
        try {
            std::thread([job] { job->run(); }).detach();
            return job->close;
        } catch (const std::system_error&) {
            // No thread: the job is still ours and closes here.
        }
    }
    job->run();
    return job->close;
}

std::chrono::milliseconds stream_close_bound() {
    return std::chrono::milliseconds(close_bound_ms.load());
}

void set_stream_close_bound(std::chrono::milliseconds bound) {
    close_bound_ms.store(bound.count());
}

int stream_closes_pending() {
    return pending_closes.load();
}
