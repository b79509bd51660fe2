#pragma once
// The engine worker: the thread that renders the current track through the Stretcher into the music
// ring, applies Load and Seek after emptying the ring through the output mixer's flush handshake,
// publishes the playing position and detects the end of the track. One per running Engine; it ends
// by itself when the command channel closes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/command_channel.h"
#include "rt/audio_rings.h"
#include "rt/engine_shared.h"
#include "stretch/stretcher.h"

// The worker's state. Everything in it belongs to the worker thread; the track and Stretcher it
// replaces are released there too, never on a device thread.
class EngineWorker {
  public:
    // device_rate in Hz: the output stream's rate, the rate the Stretcher renders at.
    EngineWorker(CommandReceiver commands, MusicProducer music, std::shared_ptr<EngineShared> shared,
                 std::uint32_t device_rate);
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    // Worker thread. Runs the loop until the command channel is closed and drained.
    void run();

    // Worker thread. Empties the music ring through the mixer (waiting at most 300 ms for its
    // acknowledgement), then applies the command.
    void handle(EngineCommand command);

    // Real-time: no allocation, no locks. Worker thread. One loop step with a Stretcher present:
    // renders a block if playing and the ring has room, updates the position, detects the end.
    // Returns whether a block was rendered; does nothing and returns false without a track.
    bool render_step();

    // Worker thread.
    bool has_track() const { return stretcher != nullptr; }

  private:
    void flush();

    CommandReceiver commands;
    MusicProducer music;
    std::shared_ptr<EngineShared> shared;
    std::uint32_t device_rate;
    std::vector<float> scratch;  // WORKER_BLOCK interleaved stereo frames, allocated once
    std::unique_ptr<Stretcher> stretcher;
    std::shared_ptr<const DecodedTrack> track;  // the track the Stretcher reads
};

// Worker thread entry: builds the worker state and runs it until the channel closes.
void run_worker(CommandReceiver commands, MusicProducer music, std::shared_ptr<EngineShared> shared,
                std::uint32_t device_rate);

// UI thread. Starts run_worker on a detached thread. Fails with a one-line message when the system
// refuses a new thread.
tl::expected<void, std::string> start_worker_thread(CommandReceiver commands, MusicProducer music,
                                                    std::shared_ptr<EngineShared> shared,
                                                    std::uint32_t device_rate);
