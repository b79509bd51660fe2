#pragma once
// Closing an audio stream without waiting on it for ever. A device layer's close waits for the
// stream's device thread, and a capture thread can itself wait for a sound server that never
// answers (a source that delivers nothing): a close on the UI thread would freeze the window, and
// one at exit would keep the program from ending. So the close runs on a thread of its own and the
// caller waits for it only up to a bound; a close that is still running then goes on alone, holding
// whatever the stream's callbacks read, and the process may end without it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class AudioStream;

// The progress of one close. Any thread.
class StreamClose {
  public:
    // True once the stream is destroyed (its callbacks run no more) and what it kept is released.
    bool done() const;
    // Waits until done or until `deadline`; returns done().
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Called by the closing thread when it has finished.
    void finish();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool done_ = false;
};

// Destroys `stream` on a thread of its own, then drops `keep` (what its callbacks may still read).
// If no thread can be made, the close happens here. Any thread; null streams are done at once.
std::shared_ptr<StreamClose> close_stream_apart(std::unique_ptr<AudioStream> stream,
                                                std::shared_ptr<const void> keep = nullptr);

// How long the engine waits for its streams to close (at a device switch and at exit) before it
// goes on without them. Tests shorten it.
std::chrono::milliseconds stream_close_bound();
void set_stream_close_bound(std::chrono::milliseconds bound);

// Closes started by close_stream_apart that have not finished. While one is pending, the audio
// subsystem must not be shut down (its shutdown would wait for the same thread). Any thread.
int stream_closes_pending();
