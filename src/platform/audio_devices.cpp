#include "platform/audio_devices.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F64:
            return "F64";
    }
    return "?";
}

namespace {

// Device ids: bit 0 is the direction (1 = capture); the rest is the enumeration index, or all ones
// for the system default device, which SDL opens by a null name and follows when it changes.
constexpr std::uint32_t CAPTURE_BIT = 1;
constexpr std::uint32_t DEFAULT_INDEX = 0x7fffffff;

std::uint32_t make_id(std::uint32_t index, bool capture) {
    return (index << 1) | (capture ? CAPTURE_BIT : 0);
}
bool is_default_id(std::uint32_t id) {
    return (id >> 1) == DEFAULT_INDEX;
}

// When SDL cannot tell a default device's configuration (backends without SDL_GetDefaultAudioInfo),
// this is asked for; SDL converts to what the device really runs at.
constexpr int FALLBACK_RATE_HZ = 48000;
constexpr int FALLBACK_CHANNELS = 2;

std::string sdl_error() {
    const char* text = SDL_GetError();
    return text != nullptr && text[0] != '\0' ? std::string(text) : std::string("알 수 없는 오류");
}

unsigned buffer_frames_override = 0;  // UI thread only; 0: the program's own sizes

// Frames per buffer: the direction's size at 48 kHz, the same duration at other rates, rounded up to
// a power of two as SDL wants it.
Uint16 buffer_frames_for(unsigned rate_hz, bool capture) {
    const unsigned at_48k = buffer_frames_override ? buffer_frames_override
                            : capture              ? SDL_INPUT_BUFFER_FRAMES
                                                   : SDL_OUTPUT_BUFFER_FRAMES;
    const unsigned long wanted = static_cast<unsigned long>(at_48k) * rate_hz / 48000;
    unsigned long frames = 64;
    while (frames < wanted && frames < 8192) frames *= 2;
    return static_cast<Uint16>(frames);
}

class SdlAudioStream;

// Open streams by SDL device id, so the loss of a device (reported by SDL on its own threads
// through the event watch below) finds the stream's error callback. Guarded by its mutex; never
// held while calling into SDL's device functions, so closing a device cannot deadlock against a
// loss report coming from that device's thread.
struct LossRegistry {
    std::mutex mutex;
    std::vector<std::pair<SDL_AudioDeviceID, SdlAudioStream*>> open;
};
LossRegistry& loss_registry() {
    static LossRegistry* registry = new LossRegistry;  // never destroyed: SDL may call late
    return *registry;
}

class SdlAudioStream final : public AudioStream {
  public:
    SdlAudioStream(OutputCallback on_output, InputCallback on_input, StreamErrorCallback on_error)
        : on_output_(std::move(on_output)), on_input_(std::move(on_input)), on_error_(std::move(on_error)) {}

    ~SdlAudioStream() override {
        if (device_ == 0) return;
        {
            std::lock_guard lock(loss_registry().mutex);
            auto& open = loss_registry().open;
            open.erase(
                std::remove_if(open.begin(), open.end(), [&](const auto& e) { return e.second == this; }),
                open.end());
        }
        // Stops the device thread and waits for it; no data callback runs after this returns.
        SDL_CloseAudioDevice(device_);
    }

    // UI thread, once, right after construction.
    tl::expected<void, std::string> open(const char* name, bool capture, const StreamConfig& config) {
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(config.rate_hz);
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(config.channels);
        want.samples = buffer_frames_for(config.rate_hz, capture);
        want.callback = &SdlAudioStream::device_callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts between this format and whatever the device runs.
        device_ = SDL_OpenAudioDevice(name, capture ? 1 : 0, &want, &have, 0);
        if (device_ == 0) return tl::unexpected(sdl_error());
        std::lock_guard lock(loss_registry().mutex);
        loss_registry().open.emplace_back(device_, this);
        return {};
    }

    tl::expected<void, std::string> start() override {
        SDL_PauseAudioDevice(device_, 0);
        if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
            return tl::unexpected(std::string("장치가 응답하지 않아요"));
        }
        return {};
    }

    // SDL's thread that noticed the loss; the registry's mutex is held.
    void report_lost() { on_error_("장치 연결이 끊겼어요"); }

  private:
    // Real-time: no allocation, no locks.
    static void device_callback(void* userdata, Uint8* bytes, int len) {
        auto* self = static_cast<SdlAudioStream*>(userdata);
        const std::size_t count = static_cast<std::size_t>(len) / sizeof(float);
        if (self->on_output_) {
            self->on_output_(std::span<float>(reinterpret_cast<float*>(bytes), count));
        } else {
            self->on_input_(std::span<const float>(reinterpret_cast<const float*>(bytes), count));
        }
    }

    OutputCallback on_output_;
    InputCallback on_input_;
    StreamErrorCallback on_error_;
    SDL_AudioDeviceID device_ = 0;
};

// Hot-plug events seen so far (both directions, added or removed); read by device_changes().
std::atomic<std::uint64_t> hotplug_events{0};

// SDL calls event watches synchronously from whichever thread pushes the event, here the device's
// own thread or SDL's hot-plug thread, whether or not anybody pumps the event queue. A removal
// names an open device by its id, or none (0) for a device nobody had open.
int SDLCALL watch_device_removal(void*, SDL_Event* event) {
    if (event->type == SDL_AUDIODEVICEADDED) hotplug_events.fetch_add(1, std::memory_order_relaxed);
    if (event->type != SDL_AUDIODEVICEREMOVED) return 1;
    hotplug_events.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(loss_registry().mutex);
    for (auto& [device, stream] : loss_registry().open) {
        if (device == event->adevice.which) stream->report_lost();
    }
    return 1;
}

class SdlAudioFacility final : public AudioDeviceFacility {
  public:
    tl::expected<std::vector<AudioDevice>, std::string> devices() override {
        if (auto ready = ensure_init(); !ready) return tl::unexpected(ready.error());
        std::vector<AudioDevice> list;
        for (const bool capture : {false, true}) {
            const int count = SDL_GetNumAudioDevices(capture ? 1 : 0);
            if (count < 0)
                return tl::unexpected(std::string("오디오 장치 목록을 읽을 수 없어요: ") + sdl_error());
            for (int i = 0; i < count; ++i) {
                AudioDevice device;
                device.id = make_id(static_cast<std::uint32_t>(i), capture);
                device.supports_input = capture;
                device.supports_output = !capture;
                if (const char* name = SDL_GetAudioDeviceName(i, capture ? 1 : 0)) device.name = name;
                list.push_back(std::move(device));
            }
        }
        return list;
    }

    std::optional<AudioDevice> default_device(StreamDirection direction) override {
        if (!ensure_init()) return std::nullopt;
        const bool capture = direction == StreamDirection::Input;
        AudioDevice device;
        device.id = make_id(DEFAULT_INDEX, capture);
        device.supports_input = capture;
        device.supports_output = !capture;
        char* name = nullptr;
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) == 0) {
            if (name != nullptr) device.name = name;
            SDL_free(name);
            return device;
        }
        // This backend cannot name its default; it exists unless SDL knows there are no devices
        // (-1 means SDL cannot list them, and opening the default may still work).
        if (SDL_GetNumAudioDevices(capture ? 1 : 0) == 0) return std::nullopt;
        return device;
    }

    tl::expected<StreamConfig, std::string> default_config(const AudioDevice& device,
                                                           StreamDirection direction) override {
        if (auto ready = ensure_init(); !ready) return tl::unexpected(ready.error());
        const bool capture = direction == StreamDirection::Input;
        if (capture != ((device.id & CAPTURE_BIT) != 0)) {
            return tl::unexpected(std::string(capture ? "입력 장치가 아니에요" : "출력 장치가 아니에요"));
        }
        SDL_AudioSpec spec{};
        if (is_default_id(device.id)) {
            char* name = nullptr;
            if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) == 0) {
                SDL_free(name);
            } else {
                spec.freq = FALLBACK_RATE_HZ;
                spec.channels = FALLBACK_CHANNELS;
            }
        } else {
            auto index = find_index(device, capture);
            if (!index) return tl::unexpected(std::string("장치가 사라졌어요"));
            if (SDL_GetAudioDeviceSpec(*index, capture ? 1 : 0, &spec) != 0)
                return tl::unexpected(sdl_error());
        }
        if (spec.freq <= 0 || spec.channels == 0) {
            return tl::unexpected(std::string("장치가 형식을 알려 주지 않아요"));
        }
        // Whatever the device runs natively, SDL hands us 32-bit float.
        return StreamConfig{SampleFormat::F32, spec.channels, static_cast<unsigned>(spec.freq)};
    }

    tl::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, OutputCallback on_data,
        StreamErrorCallback on_error) override {
        auto stream =
            std::make_unique<SdlAudioStream>(std::move(on_data), InputCallback{}, std::move(on_error));
        return open(*stream, device, false, config).map([&] {
            return std::unique_ptr<AudioStream>(std::move(stream));
        });
    }

    tl::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, InputCallback on_data,
        StreamErrorCallback on_error) override {
        auto stream =
            std::make_unique<SdlAudioStream>(OutputCallback{}, std::move(on_data), std::move(on_error));
        return open(*stream, device, true, config).map([&] {
            return std::unique_ptr<AudioStream>(std::move(stream));
        });
    }

    std::uint64_t device_changes() const override { return hotplug_events.load(std::memory_order_relaxed); }

  private:
    // Starts SDL's audio subsystem the first time, and again after a failure (a sound server that
    // was down at start may be up by the next engine restart).
    tl::expected<void, std::string> ensure_init() {
        if (initialized_) return {};
        if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
            return tl::unexpected(std::string("오디오를 시작할 수 없어요: ") + sdl_error());
        }
        SDL_AddEventWatch(&watch_device_removal, nullptr);
        initialized_ = true;
        return {};
    }

    // The index of a listed device now: the enumeration may have changed since it was listed,
    // so the name decides.
    std::optional<int> find_index(const AudioDevice& device, bool capture) {
        if (!device.name) return std::nullopt;
        const int count = SDL_GetNumAudioDevices(capture ? 1 : 0);
        const int listed = static_cast<int>(device.id >> 1);
        auto name_at = [&](int i) {
            const char* name = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
            return name != nullptr && *device.name == name;
        };
        if (listed < count && name_at(listed)) return listed;
        for (int i = 0; i < count; ++i) {
            if (name_at(i)) return i;
        }
        return std::nullopt;
    }

    tl::expected<void, std::string> open(SdlAudioStream& stream, const AudioDevice& device, bool capture,
                                         const StreamConfig& config) {
        if (auto ready = ensure_init(); !ready) return ready;
        if (capture != ((device.id & CAPTURE_BIT) != 0)) {
            return tl::unexpected(std::string(capture ? "입력 장치가 아니에요" : "출력 장치가 아니에요"));
        }
        if (config.channels == 0 || config.channels > 255 || config.rate_hz == 0) {
            return tl::unexpected(std::string("채널 수나 샘플레이트가 잘못됐어요"));
        }
        if (is_default_id(device.id)) return stream.open(nullptr, capture, config);
        if (!device.name) return tl::unexpected(std::string("장치 이름을 읽을 수 없어요"));
        return stream.open(device.name->c_str(), capture, config);
    }

    bool initialized_ = false;
};

}  // namespace

void set_sdl_audio_buffer_frames(unsigned frames_at_48k) {
    buffer_frames_override = frames_at_48k;
}

AudioDeviceFacility& sdl_audio_facility() {
    static SdlAudioFacility* facility = new SdlAudioFacility;  // never destroyed, see the header
    return *facility;
}
