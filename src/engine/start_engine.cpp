// Device lists, the engine start and the microphone switch: finds the output and input devices,
// checks their formats, builds the rings, the output mixer, the output stream and the worker, and
// the microphone chain with its input stream while the microphone is on. Runs on the UI thread and
// blocks it while the devices open.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/command_channel.h"
#include "engine/duplex_engine.h"
#include "engine/engine.h"
#include "engine/engine_worker.h"
#include "engine/mono_downmix.h"
#include "engine/output_mixer.h"
#include "mic/mic_processor.h"
#include "platform/audio_devices.h"
#include "platform/pipewire_audio.h"
#include "platform/stream_closer.h"
#include "rt/audio_rings.h"

namespace {

bool supports(const AudioDevice& device, StreamDirection direction) {
    return direction == StreamDirection::Input ? device.supports_input : device.supports_output;
}

}  // namespace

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

namespace {

// The stream error callbacks: one line on standard error; the stream keeps running. Device threads
// or SDL's own; a line this short goes out in one write.
void report_output_error(const std::string& error) {
    std::fprintf(stderr, "출력 오류: %s\n", error.c_str());
}
void report_input_error(const std::string& error) {
    std::fprintf(stderr, "마이크 오류: %s\n", error.c_str());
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
    return list_devices(audio_facility());
}

tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    AudioDeviceFacility& facility, std::shared_ptr<EngineShared> shared,
    const std::optional<std::string>& input_device, const std::optional<std::string>& output_device) {
    if (facility.supports_duplex())
        return start_duplex_engine(facility, std::move(shared), input_device, output_device);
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

    // The microphone's loss and the latency check's probe, for the microphone whenever it opens.
    auto input_lost = std::make_shared<std::atomic<bool>>(false);
    auto probe = std::make_shared<LatencyProbe>();

    auto record_tap = std::make_shared<RecordTap>(rate_hz);
    auto preview = std::make_shared<PreviewSlot>();
    // What the output plays, handed to the microphone's echo canceller; a new one for every engine,
    // so a restart starts the canceller afresh on the new streams' timing.
    auto echo_reference = make_echo_reference();
    auto mixer = std::make_shared<OutputMixer>(shared, std::move(music_consumer), std::move(voice_consumer),
                                               rate_hz, channels, record_tap, preview, probe, echo_reference);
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
    // On the failures below, the output stream is dropped on return.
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
    auto engine = std::make_unique<Engine>(std::move(cmd_tx), std::move(*output_stream), nullptr,
                                           std::nullopt, std::move(output_lost), std::move(record_tap),
                                           std::move(preview), std::move(input_lost));
    engine->set_latency_probe(std::move(probe));
    engine->attach_microphone(MicrophoneSource{&facility, input_device, shared, std::move(echo_reference)},
                              std::move(voice_producer));
    engine->follow_microphone(shared->mic_on.load());
    return engine;
}

void Engine::attach_microphone(MicrophoneSource source, VoiceProducer voice) {
    mic_source_ = std::move(source);
    voice_idle_ = std::move(voice);
}

bool Engine::recover_voice() {
    if (voice_idle_) return true;
    if (!mic_chain_ || (mic_closing_ && !mic_closing_->done())) return false;
    // No stream holds the chain any more: its processor gives the ring's producer back.
    voice_idle_ = mic_chain_->release_processor()->release_voice_ring();
    mic_chain_.reset();
    mic_closing_.reset();
    return true;
}

std::optional<std::string> Engine::follow_microphone(bool on) {
    if (!mic_source_.facility) return std::nullopt;
    if (!on) {
        mic_wanted_ = false;
        mic_failed_ = false;
        if (input_stream_) mic_closing_ = close_stream_apart(std::move(input_stream_));
        return std::nullopt;
    }
    const bool switched_on = !mic_wanted_;
    mic_wanted_ = true;
    if (input_stream_ || mic_failed_) return std::nullopt;
    if (!recover_voice()) {
        // The previous stream is still closing (its device does not answer); opened once it has.
        if (!switched_on) return std::nullopt;
        mic_warning_ = "마이크를 닫는 중이라 아직 켤 수 없어요";
        return mic_warning_;
    }
    if (auto opened = open_input(); !opened) {
        mic_failed_ = true;
        mic_warning_ = std::move(opened.error());
        return mic_warning_;
    }
    mic_warning_.reset();
    return std::nullopt;
}

// The input side: device, configuration, format, microphone chain, stream, start.
tl::expected<void, std::string> Engine::open_input() {
    AudioDeviceFacility& facility = *mic_source_.facility;
    auto found = find_device(facility, StreamDirection::Input, mic_source_.device);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(std::string("마이크를 찾을 수 없어요"));
    const AudioDevice& device = **found;

    auto config = facility.default_config(device, StreamDirection::Input);
    if (!config) return tl::unexpected("마이크 설정 실패: " + config.error());
    if (config->format != SampleFormat::F32) {
        return tl::unexpected(std::string("지원하지 않는 마이크 형식: ") +
                              sample_format_name(config->format));
    }

    auto processor =
        std::make_unique<MicProcessor>(mic_source_.shared, std::move(*voice_idle_), config->rate_hz,
                                       latency_probe_, mic_source_.echo_reference);
    voice_idle_.reset();
    // Shared by the stream's callback and the engine, which takes the voice ring back from it once
    // the stream is closed (std::function must be copyable as well).
    mic_chain_ = std::make_shared<MonoDownmix>(config->channels, std::move(processor));
    // Real-time: no allocation, no locks.
    InputCallback on_data = [downmix = mic_chain_](std::span<const float> interleaved) {
        downmix->process(interleaved.data(), interleaved.size());
    };
    // The loss of the microphone is also noted for the UI, which moves to another one.
    StreamErrorCallback on_error = [input_lost = input_lost_](const std::string& error) {
        report_input_error(error);
        input_lost->store(true, std::memory_order_relaxed);
    };
    auto stream = facility.build_input_stream(device, *config, std::move(on_data), std::move(on_error));
    if (!stream) {
        recover_voice();  // the callback went with the failed build
        return tl::unexpected("마이크 스트림 생성 실패: " + stream.error());
    }
    if (auto started = (*stream)->start(); !started) {
        mic_closing_ = close_stream_apart(std::move(*stream));
        mic_closing_->wait_until(std::chrono::steady_clock::now() + stream_close_bound());
        return tl::unexpected("마이크 시작 실패: " + started.error());
    }
    input_stream_ = std::move(*stream);
    return {};
}

tl::expected<std::unique_ptr<Engine>, std::string> start_engine(
    std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device) {
    return start_engine(audio_facility(), std::move(shared), input_device, output_device);
}
