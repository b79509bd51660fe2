#pragma once
// The audio device facility: device enumeration, default devices and configurations, and 32-bit
// float input and output streams with data and error callbacks. The engine start uses it on the UI
// thread; the data callbacks it is given run on the device threads. The interface is abstract so
// tests can stand in a fake; sdl_audio_facility() is the real one, on SDL2 audio.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/sound_server_latency.h"

enum class SampleFormat { F32, I8, I16, I32, I64, U8, U16, U32, U64, F64 };

// "F32", "I8", "I16", …: the names used in the format messages.
const char* sample_format_name(SampleFormat format);

enum class StreamDirection { Input, Output };

struct AudioDevice {
    // The facility's own handle for the device; meaningless to anyone else.
    std::uint32_t id = 0;
    bool supports_input = false;
    bool supports_output = false;
    // Absent when the device's name cannot be read.
    std::optional<std::string> name;
};

struct StreamConfig {
    SampleFormat format = SampleFormat::F32;
    unsigned channels = 0;
    unsigned rate_hz = 0;
};

// Output data callback: fill every sample of the interleaved buffer. Device thread.
using OutputCallback = std::function<void(std::span<float> interleaved)>;
// Input data callback: consume the interleaved samples just captured. Device thread.
using InputCallback = std::function<void(std::span<const float> interleaved)>;
// Error callback: a running stream reports a fault (the device went away). Any thread but the UI's;
// the stream keeps existing until it is destroyed.
using StreamErrorCallback = std::function<void(const std::string& error)>;
// Duplex data callback, once per graph cycle: the microphone frames captured for this cycle
// (interleaved, mic_channels per frame; empty without a microphone) and the output buffer to fill
// (interleaved, the output configuration's channels). Device thread.
using DuplexCallback =
    std::function<void(std::span<const float> mic, unsigned mic_channels, std::span<float> interleaved)>;

// A device stream, built stopped. Destroying it stops it and closes the device; the data callback
// is never called again after the destructor returns. UI thread.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    AudioStream() = default;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Starts calling the data callback. The error text is the device layer's own.
    virtual tl::expected<void, std::string> start() = 0;

    // Frames per cycle the graph runs now, when the layer can tell (0: unknown). Any thread.
    virtual unsigned running_quantum() const { return 0; }
    // The stream's playback and capture latency as the layer knows it (the recorder's figures),
    // or nothing, in which case the sound server is asked. Any thread but the device's.
    virtual std::optional<StreamLatencies> latencies() const { return std::nullopt; }
};

// Every member is called on the UI thread only.
class AudioDeviceFacility {
  public:
    virtual ~AudioDeviceFacility() = default;

    // All devices in enumeration order, or the device layer's error text.
    virtual tl::expected<std::vector<AudioDevice>, std::string> devices() = 0;
    // The system's default device for the direction, if there is one.
    virtual std::optional<AudioDevice> default_device(StreamDirection direction) = 0;
    // The device's default configuration for the direction, or an error text.
    virtual tl::expected<StreamConfig, std::string> default_config(const AudioDevice& device,
                                                                   StreamDirection direction) = 0;
    // Streams of 32-bit float samples with `config`'s channels and rate (its format is not
    // consulted) and the facility's own buffer size. The callbacks are moved into the stream.
    virtual tl::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, OutputCallback on_data,
        StreamErrorCallback on_error) = 0;
    virtual tl::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, InputCallback on_data,
        StreamErrorCallback on_error) = 0;

    // Duplex: capture and playback in one callback per graph cycle, where the layer has one clock
    // for both. input absent: no microphone. on_input_error reports the microphone's loss only; the
    // stream then goes on with an empty microphone block.
    virtual bool supports_duplex() const { return false; }
    virtual tl::expected<std::unique_ptr<AudioStream>, std::string> build_duplex_stream(
        const std::optional<AudioDevice>& input, const AudioDevice& output, const StreamConfig& output_config,
        DuplexCallback on_data, StreamErrorCallback on_output_error, StreamErrorCallback on_input_error) {
        (void)input, (void)output, (void)output_config, (void)on_data, (void)on_output_error,
            (void)on_input_error;
        return tl::unexpected(std::string("이 오디오 장치 계층은 양방향 스트림을 지원하지 않아요"));
    }
    // A count that moves on whenever the sound server adds or removes a device (hot-plug), so the
    // device lists can be read again; it never moves on a facility that cannot tell. Any thread.
    virtual std::uint64_t device_changes() const { return 0; }
};

// The process's SDL2 audio facility, created on first use (UI thread) and never destroyed, so a
// stream closed late in the program still finds SDL's audio subsystem in place.
//
// Every device it lists reports 32-bit float as its default format: SDL converts to whatever the
// device really takes. Streams are opened at the device's own rate and channel count with a buffer
// of SDL_OUTPUT_BUFFER_FRAMES or SDL_INPUT_BUFFER_FRAMES frames at 48 kHz (the same duration at
// other rates). The loss of an open
// device reaches that stream's error callback on SDL's audio thread, as soon as SDL notices it; no
// event pumping is needed for that, nor for device_changes, which counts SDL's hot-plug events.
AudioDeviceFacility& sdl_audio_facility();

// Frames per device buffer at 48 kHz. Playback: 10.7 ms, the smallest that played without
// underruns through PulseAudio on this two-core machine (256 frames ran dry a few times a minute even
// when it was nearly idle, and hundreds of times under load). Capture: 5.3 ms; a late capture
// buffer costs nothing audible (the voice ring absorbs it), and the smaller buffer takes 5 ms off the
// voice's round trip. bench/latency_bench.cpp measures both.
inline constexpr unsigned SDL_OUTPUT_BUFFER_FRAMES = 512;
inline constexpr unsigned SDL_INPUT_BUFFER_FRAMES = 256;

// Changes the buffer size (frames at 48 kHz) of output and input streams built from now on; 0
// restores the program's own size. For measurements only. UI thread.
void set_sdl_audio_buffer_frames(unsigned frames_at_48k);
