// Device lists and the engine start: finds the output and input devices, checks their formats,
// builds the rings, the microphone chain, the output mixer, both streams and the worker. Runs on
// the UI thread and blocks it while the devices open.

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/command_channel.h"
#include "engine/engine.h"
#include "engine/engine_worker.h"
#include "engine/mono_downmix.h"
#include "engine/output_mixer.h"
#include "mic/mic_processor.h"
#include "platform/audio_devices.h"
#include "rt/audio_rings.h"

namespace {

bool supports(const AudioDevice& device, StreamDirection direction) {
    return direction == StreamDirection::Input ? device.supports_input : device.supports_output;
}

// The first device of the direction whose name equals `name` byte for byte (unreadable names never
// match), or the system default without a name. The outer error is the enumeration's own text; an
// empty optional means no such device. A named device that is gone does not fall back to the default.
tl::expected<std::optional<AudioDevice>, std::string> find_device(AudioDeviceFacility& facility,
                                                                  StreamDirection direction,
                                                                  const std::optional<std::string>& name) {
    if (!name) return facility.default_device(direction);
    auto devices = facility.devices();
    if (!devices) return tl::unexpected(devices.error());
    for (auto& device : *devices) {
        if (supports(device, direction) && device.name && *device.name == *name) return std::move(device);
    }
    return std::optional<AudioDevice>{};
}

// The stream error callbacks: one line on standard error; the stream keeps running. Device threads
// or SDL's own; a line this short goes out in one write.
void report_output_error(const std::string& error) {
    std::fprintf(stderr, "출력 오류: %s\n", error.c_str());
}
void report_input_error(const std::string& error) {
    std::fprintf(stderr, "마이크 오류: %s\n", error.c_str());
}

// The input side: device, configuration, format, microphone chain, stream, start. On any failure
// the engine goes on without microphone and the message becomes the warning.
tl::expected<std::unique_ptr<AudioStream>, std::string> start_input(
    AudioDeviceFacility& facility, const std::shared_ptr<EngineShared>& shared,
    const std::optional<std::string>& input_device, VoiceProducer voice_producer,
    std::shared_ptr<EchoReference> echo_reference) {
    auto found = find_device(facility, StreamDirection::Input, input_device);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(std::string("마이크를 찾을 수 없어요"));
    const AudioDevice& device = **found;

    auto config = facility.default_config(device, StreamDirection::Input);
    if (!config) return tl::unexpected("마이크 설정 실패: " + config.error());
    if (config->format != SampleFormat::F32) {
        return tl::unexpected(std::string("지원하지 않는 마이크 형식: ") +
                              sample_format_name(config->format));
    }

    // The echo canceller is set up here, with all its allocation, before the stream starts.
    auto processor = std::make_unique<MicProcessor>(shared, std::move(voice_producer), config->rate_hz,
                                                    std::move(echo_reference));
    // Shared only because std::function must be copyable; the stream holds the one reference and
    // drops it on the UI thread when the stream is destroyed, after its device thread has stopped.
    auto downmix = std::make_shared<MonoDownmix>(config->channels, std::move(processor));
    // Real-time: no allocation, no locks.
    InputCallback on_data = [downmix](std::span<const float> interleaved) {
        downmix->process(interleaved.data(), interleaved.size());
    };
    auto stream = facility.build_input_stream(device, *config, std::move(on_data), &report_input_error);
    if (!stream) return tl::unexpected("마이크 스트림 생성 실패: " + stream.error());
    if (auto started = (*stream)->start(); !started)
        return tl::unexpected("마이크 시작 실패: " + started.error());
    return std::move(*stream);
}

}  // namespace

DeviceLists list_devices(AudioDeviceFacility& facility) {
    DeviceLists lists;
    auto devices = facility.devices();
    if (!devices) return lists;
    for (const auto& device : *devices) {
        if (!device.name) continue;
        if (device.supports_input) lists.inputs.push_back(*device.name);
        if (device.supports_output) lists.outputs.push_back(*device.name);
    }
    return lists;
}

DeviceLists list_devices() {
    return list_devices(sdl_audio_facility());
}

tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    AudioDeviceFacility& facility, std::shared_ptr<EngineShared> shared,
    const std::optional<std::string>& input_device, const std::optional<std::string>& output_device) {
    // Output device, configuration and format: any failure here is fatal.
    auto found = find_device(facility, StreamDirection::Output, output_device);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(std::string("출력 장치를 찾을 수 없어요"));
    const AudioDevice output = **found;
    auto config = facility.default_config(output, StreamDirection::Output);
    if (!config) return tl::unexpected("출력 장치 설정 실패: " + config.error());
    if (config->format != SampleFormat::F32) {
        return tl::unexpected(std::string("지원하지 않는 출력 형식: ") + sample_format_name(config->format));
    }
    const unsigned channels = config->channels;
    const std::uint32_t rate_hz = config->rate_hz;

    auto [music_producer, music_consumer] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [voice_producer, voice_consumer] = make_sample_ring<float>(VOICE_RING_SAMPLES);

    // What the output plays, handed to the microphone's echo canceller; a new one for every engine,
    // so a restart starts the canceller afresh on the new streams' timing.
    auto echo_reference = make_echo_reference();

    std::optional<std::string> mic_warning;
    std::unique_ptr<AudioStream> input_stream;
    if (auto input = start_input(facility, shared, input_device, std::move(voice_producer), echo_reference)) {
        input_stream = std::move(*input);
    } else {
        mic_warning = input.error();
    }

    auto record_tap = std::make_shared<RecordTap>(rate_hz);
    auto preview = std::make_shared<PreviewSlot>();
    auto mixer =
        std::make_shared<OutputMixer>(shared, std::move(music_consumer), std::move(voice_consumer), rate_hz,
                                      channels, record_tap, preview, input_stream ? echo_reference : nullptr);
    // Real-time: no allocation, no locks.
    OutputCallback on_data = [mixer](std::span<float> interleaved) {
        mixer->render(interleaved.data(), interleaved.size());
    };
    // The loss of the output device is also noted for the UI, which moves to another device.
    auto output_lost = std::make_shared<std::atomic<bool>>(false);
    StreamErrorCallback on_error = [output_lost](const std::string& error) {
        report_output_error(error);
        output_lost->store(true, std::memory_order_relaxed);
    };
    // On the failures below, input_stream (and the output stream) are dropped on return.
    auto output_stream =
        facility.build_output_stream(output, *config, std::move(on_data), std::move(on_error));
    if (!output_stream) return tl::unexpected("출력 스트림 생성 실패: " + output_stream.error());
    if (auto started = (*output_stream)->start(); !started) {
        return tl::unexpected("출력 시작 실패: " + started.error());
    }

    auto [cmd_tx, cmd_rx] = make_command_channel();
    if (auto worker = start_worker_thread(std::move(cmd_rx), std::move(music_producer), shared, rate_hz);
        !worker) {
        return tl::unexpected(worker.error());
    }
    return std::make_unique<Engine>(std::move(cmd_tx), std::move(*output_stream), std::move(input_stream),
                                    std::move(mic_warning), std::move(output_lost), std::move(record_tap),
                                    std::move(preview));
}

tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device) {
    return start_engine(sdl_audio_facility(), std::move(shared), input_device, output_device);
}
