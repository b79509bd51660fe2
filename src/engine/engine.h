#pragma once
// The running audio engine: the command channel to the worker, the output stream with its mixer and
// the optional input stream with the microphone chain. Built by start_engine on the UI thread;
// dropping it stops the streams and lets the worker end by itself.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "decode/decoded_track.h"
#include "engine/record_tap.h"
#include "rt/audio_rings.h"
#include "rt/engine_shared.h"
#include "rt/echo_reference.h"
#include "rt/latency_probe.h"

struct LoadCommand {
    std::shared_ptr<const DecodedTrack> track;
    double start_s = 0.0;
};
struct SeekCommand {
    double position_s = 0.0;
};
using EngineCommand = std::variant<LoadCommand, SeekCommand>;

struct CommandChannel;

// Sending end of the unbounded EngineCommand channel. Sending never blocks; commands sent after the
// worker has ended are dropped. The channel counts as closed once the last sender is gone.
class CommandSender {
  public:
    explicit CommandSender(std::shared_ptr<CommandChannel> channel);
    ~CommandSender();
    CommandSender(CommandSender&&) noexcept;
    CommandSender& operator=(CommandSender&&) noexcept;
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;

    // UI thread.
    void send(EngineCommand command);

  private:
    std::shared_ptr<CommandChannel> channel_;
};

class AudioStream;          // platform audio stream (src/platform/audio_devices.h)
class AudioDeviceFacility;  // src/platform/audio_devices.h
class MonoDownmix;          // src/engine/mono_downmix.h
class StreamClose;          // src/platform/stream_closer.h
struct StreamLatencies;     // src/platform/sound_server_latency.h

// Where the engine opens its microphone when it is switched on.
struct MicrophoneSource {
    AudioDeviceFacility* facility = nullptr;  // outlives the engine
    std::optional<std::string> device;        // absent: the system default
    std::shared_ptr<EngineShared> shared;
    // What the output plays, for the microphone's echo canceller (none: no canceller).
    std::shared_ptr<EchoReference> echo_reference;
};

class Engine {
  public:
    // output_lost and input_lost: set by the streams' error callbacks when a device goes away (fresh
    // flags when none are given), whichever audio layer runs them. record_tap and preview: the
    // recorder's side doors into the mixer.
    Engine(CommandSender cmd_tx, std::unique_ptr<AudioStream> output_stream,
           std::unique_ptr<AudioStream> input_stream, std::optional<std::string> mic_warning,
           std::shared_ptr<std::atomic<bool>> output_lost = nullptr,
           std::shared_ptr<RecordTap> record_tap = nullptr, std::shared_ptr<PreviewSlot> preview = nullptr,
           std::shared_ptr<std::atomic<bool>> input_lost = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // UI thread.
    void send(EngineCommand command) { cmd_tx_.send(std::move(command)); }
    const std::optional<std::string>& mic_warning() const { return mic_warning_; }
    bool has_input() const { return input_stream_ != nullptr; }

    // The microphone's input stream is open only while the microphone is on: a capture stream
    // costs a device and, on a source that delivers nothing, its close can wait for ever. Given the
    // source and the voice ring's producer, follow_microphone opens the stream when `on` becomes
    // true and closes it (on a thread of its own) when it becomes false. A failed open is not
    // retried until the switch goes off and on again. Returns the warning when this call could not
    // open the microphone, else nothing. UI thread, every frame is fine.
    void attach_microphone(MicrophoneSource source, VoiceProducer voice);
    std::optional<std::string> follow_microphone(bool on);
    // UI thread: the output device reported an error (it went away); the stream plays nothing more.
    bool output_lost() const { return output_lost_->load(std::memory_order_relaxed); }
    // Any thread: frames per cycle the output runs at now, where the device layer can tell (0: it
    // cannot, or the first cycle has not run yet).
    unsigned running_quantum() const;
    // Any thread: the output stream's own latency figures for the recorder, where the layer knows
    // them (nothing: ask the sound server).
    std::optional<StreamLatencies> stream_latencies() const;
    // UI thread: the microphone reported an error (unplugged); the voice is silent from then on.
    bool input_lost() const { return input_lost_->load(std::memory_order_relaxed); }

    // Recorder. UI thread. The output mixer's record tap (absent for engines built without one).
    const std::shared_ptr<RecordTap>& record_tap() const { return record_tap_; }
    // Plays a finished take in place of the backing track (null stops it). The engine keeps the
    // take alive for as long as the mixer may still read it.
    void preview(std::shared_ptr<const DecodedTrack> take);
    // True while a take set by preview() is playing; false once it has played to its end.
    bool previewing() const;

    // The latency check's probe, shared with the mixer and the microphone chain; absent for engines
    // built without one. UI thread.
    void set_latency_probe(std::shared_ptr<LatencyProbe> probe) { latency_probe_ = std::move(probe); }
    const std::shared_ptr<LatencyProbe>& latency_probe() const { return latency_probe_; }

  private:
    tl::expected<void, std::string> open_input();
    // The voice producer back from a closed chain; false while its stream is still closing.
    bool recover_voice();

    // Members go in reverse order: the streams stop first, then the sender closes the channel.
    CommandSender cmd_tx_;
    std::unique_ptr<AudioStream> output_stream_;
    std::unique_ptr<AudioStream> input_stream_;
    std::optional<std::string> mic_warning_;
    std::shared_ptr<std::atomic<bool>> output_lost_;
    std::shared_ptr<std::atomic<bool>> input_lost_;
    // Recorder: the mixer's two side doors, the take it may be playing and takes it may still read
    // (with the mixer's callback count when they were taken out).
    std::shared_ptr<RecordTap> record_tap_;
    std::shared_ptr<PreviewSlot> preview_;
    std::shared_ptr<const DecodedTrack> preview_take_;
    std::shared_ptr<LatencyProbe> latency_probe_;
    std::vector<std::pair<std::shared_ptr<const DecodedTrack>, std::uint64_t>> retired_takes_;
    // Microphone: where it opens, the voice producer while no chain holds it, the chain of the
    // open (or closing) input stream, that stream's close, and the switch as last followed.
    MicrophoneSource mic_source_;
    std::optional<VoiceProducer> voice_idle_;
    std::shared_ptr<MonoDownmix> mic_chain_;
    std::shared_ptr<StreamClose> mic_closing_;
    bool mic_wanted_ = false;
    bool mic_failed_ = false;
};

struct DeviceLists {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// UI thread. Names of input- and output-capable devices in enumeration order.
DeviceLists list_devices(AudioDeviceFacility& facility);
DeviceLists list_devices();

// UI thread; blocks while the devices open. Returns the engine or the EngineError text. The
// microphone opens only when shared->mic_on is set; then its failure is the engine's mic_warning.
tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    AudioDeviceFacility& facility, std::shared_ptr<EngineShared> shared,
    const std::optional<std::string>& input_device, const std::optional<std::string>& output_device);
tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device);
