#pragma once
// Recording: one take. The UI thread starts it (the output mixer copies every frame it makes into
// the engine's record tap from its next callback on) and stops it; a writer thread of its own drains
// the tap, lines the voice up with the music (TakeAligner, with the latency measured for the take)
// and encodes the mix, and optionally the dry voice, to FLAC files in the recordings folder. Nothing
// on the audio threads waits for the disk: a slow disk only lets the tap fill (it holds
// RECORD_RING_SECONDS); a failing one stops the take with one line and keeps what was written.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/record_tap.h"
#include "platform/sound_server_latency.h"

struct TakeInfo {
    std::filesystem::path folder;  // created when missing
    std::string title;             // the song's title; names the file and is its TITLE tag
    float key = 0.0f;              // semitones, the KEY tag
    float tempo = 1.0f;            // factor, the TEMPO tag (as percent)
    float speed = 1.0f;            // factor, the SPEED tag (as percent)
    bool dry_voice = false;        // also write the voice alone, unprocessed by volume and echo
    // The speakers-to-microphone round trip that "지연 확인" measured on these devices, seconds. It
    // stands in for the sound server's figures when the server reports none (PipeWire's PulseAudio
    // server reports 0 for every stream).
    std::optional<double> round_trip_s;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

// Stand-ins for tests; empty members mean the real thing.
struct TakeHooks {
    // What the sound server reports about the program's streams (blocking).
    std::function<std::optional<StreamLatencies>()> measure_latencies;
    // Called on the writer thread before each batch goes to the encoder.
    std::function<void()> before_write;
};

// The title as a file name's first part: valid UTF-8 only (a stray byte becomes '_'), characters no
// file name may hold here or on Windows replaced by '_', control characters and bidirectional
// marks and overrides left out, cut to at most max_bytes on a character boundary, without trailing
// spaces or dots. May be empty.
std::string take_title_for_file(std::string_view title, std::size_t max_bytes);

// "<title> <YYYY-MM-DD HH-MM-SS>.flac" in folder, the title made safe (take_title_for_file) and cut
// so the whole name fits the folder's file system (the date and suffix are never cut); " (2)",
// " (3)", … before the extension when the name is taken. suffix goes before the extension.
std::filesystem::path take_file_path(const std::filesystem::path& folder, const std::string& title,
                                     std::chrono::system_clock::time_point when,
                                     const std::string& suffix = {});

class Recording {
  public:
    // UI thread. take: a number other than 0 and the engine's last take. Error: the thread could
    // not be started.
    static tl::expected<std::unique_ptr<Recording>, std::string> start(std::shared_ptr<RecordTap> tap,
                                                                       std::uint32_t take, TakeInfo info,
                                                                       TakeHooks hooks = {});
    // Stops the take and waits up to three seconds for the writer to close the files.
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // UI thread: the mixer stops copying at its next callback; the writer finishes the files.
    void stop();
    // Any thread: the writer has closed the files and ended.
    bool done() const;
    // UI thread: waits up to bound for done().
    bool wait_done(std::chrono::milliseconds bound) const;
    // Any thread: the one-line message of a failure that stopped the take, once there is one.
    std::optional<std::string> failure() const;
    // Any thread: seconds of the take so far (frames taken from the tap).
    double seconds() const;
    // Any thread: the files, once created.
    std::optional<std::filesystem::path> file() const;
    std::optional<std::filesystem::path> dry_file() const;
    // Any thread: frames taken from the tap, frames in the file, and the voice's shift in frames.
    std::uint64_t frames_taken() const;
    std::uint64_t frames_written() const;
    std::int64_t shift_frames() const;

    struct State;

  private:
    explicit Recording(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};
