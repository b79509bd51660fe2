#include "engine/duplex_engine.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "engine/command_channel.h"
#include "engine/engine_worker.h"
#include "engine/mono_downmix.h"
#include "engine/output_mixer.h"
#include "mic/mic_processor.h"
#include "rt/audio_rings.h"

namespace {

// The microphone half of a duplex stream: it has nothing to start or stop of its own (the duplex
// stream runs both halves); it stands in the Engine for "the engine has a microphone".
class MicHalf final : public AudioStream {
  public:
    tl::expected<void, std::string> start() override { return {}; }
};

}  // namespace

tl::expected<std::unique_ptr<Engine>, std::string> start_duplex_engine(
    AudioDeviceFacility& facility, std::shared_ptr<EngineShared> shared,
    const std::optional<std::string>& input_device, const std::optional<std::string>& output_device) {
    auto found = find_device(facility, StreamDirection::Output, output_device);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(std::string("출력 장치를 찾을 수 없어요"));
    const AudioDevice output = **found;
    auto config = facility.default_config(output, StreamDirection::Output);
    if (!config) return tl::unexpected("출력 장치 설정 실패: " + config.error());
    if (config->format != SampleFormat::F32)
        return tl::unexpected(std::string("지원하지 않는 출력 형식: ") + sample_format_name(config->format));
    const std::uint32_t rate_hz = config->rate_hz;

    auto [music_producer, music_consumer] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    // Filled and drained in the same callback; it holds at most a cycle or a suppressor frame.
    auto [voice_producer, voice_consumer] = make_sample_ring<float>(VOICE_RING_SAMPLES);

    // Microphone: device, configuration and format as on the two-stream path; any failure leaves
    // the engine without microphone and says why.
    std::optional<std::string> mic_warning;
    std::optional<AudioDevice> input;
    std::shared_ptr<MonoDownmix> downmix;
    // The latency check's probe, shared by the mixer that plays the chirp and the chain that hears it.
    auto probe = std::make_shared<LatencyProbe>();
    // What the output plays, for the microphone's echo canceller (microphone first in each cycle).
    auto echo_reference = make_echo_reference();
    if (auto mic = find_device(facility, StreamDirection::Input, input_device); !mic) {
        mic_warning = mic.error();
    } else if (!*mic) {
        mic_warning = "마이크를 찾을 수 없어요";
    } else if (auto mic_config = facility.default_config(**mic, StreamDirection::Input); !mic_config) {
        mic_warning = "마이크 설정 실패: " + mic_config.error();
    } else if (mic_config->format != SampleFormat::F32) {
        mic_warning = std::string("지원하지 않는 마이크 형식: ") + sample_format_name(mic_config->format);
    } else {
        input = **mic;
        // The duplex stream hands the microphone over at the graph's rate, the output's.
        auto processor = std::make_unique<MicProcessor>(shared, std::move(voice_producer), rate_hz, probe,
                                                         echo_reference);
        downmix = std::make_shared<MonoDownmix>(mic_config->channels, std::move(processor));
    }

    auto record_tap = std::make_shared<RecordTap>(rate_hz);
    auto preview = std::make_shared<PreviewSlot>();
    auto mixer = std::make_shared<OutputMixer>(shared, std::move(music_consumer), std::move(voice_consumer),
                                               rate_hz, config->channels, record_tap, preview, probe,
                                               downmix ? echo_reference : nullptr);
    mixer->use_direct_voice();
    // Real-time: no allocation, no locks. The microphone block of this cycle goes through the chain
    // into the voice ring, and the mixer plays it in the same cycle.
    DuplexCallback on_data = [mixer, downmix](std::span<const float> mic, unsigned, std::span<float> out) {
        if (downmix && !mic.empty()) downmix->process(mic.data(), mic.size());
        mixer->render(out.data(), out.size());
    };
    auto output_lost = std::make_shared<std::atomic<bool>>(false);
    StreamErrorCallback on_output_error = [output_lost](const std::string& error) {
        std::fprintf(stderr, "출력 오류: %s\n", error.c_str());
        output_lost->store(true, std::memory_order_relaxed);
    };
    // The microphone's loss is noted for the UI too, which moves to another one.
    auto input_lost = std::make_shared<std::atomic<bool>>(false);
    StreamErrorCallback on_input_error = [input_lost](const std::string& error) {
        std::fprintf(stderr, "마이크 오류: %s\n", error.c_str());
        input_lost->store(true, std::memory_order_relaxed);
    };
    auto stream = facility.build_duplex_stream(input, output, *config, std::move(on_data),
                                               std::move(on_output_error), std::move(on_input_error));
    if (!stream) return tl::unexpected("출력 스트림 생성 실패: " + stream.error());
    if (auto started = (*stream)->start(); !started)
        return tl::unexpected("출력 시작 실패: " + started.error());

    auto [cmd_tx, cmd_rx] = make_command_channel();
    if (auto worker = start_worker_thread(std::move(cmd_rx), std::move(music_producer), shared, rate_hz);
        !worker) {
        return tl::unexpected(worker.error());
    }
    std::unique_ptr<AudioStream> mic_half;
    if (input) mic_half = std::make_unique<MicHalf>();
    auto engine = std::make_unique<Engine>(std::move(cmd_tx), std::move(*stream), std::move(mic_half),
                                           std::move(mic_warning), std::move(output_lost), std::move(record_tap),
                                           std::move(preview), std::move(input_lost));
    engine->set_latency_probe(std::move(probe));
    return engine;
}
