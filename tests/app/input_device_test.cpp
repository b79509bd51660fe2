// An unplugged microphone as the window sees it: the real engine start over a fake device layer
// whose devices the test plugs and unplugs, with the layer's hot-plug count driving the lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "headless_ui.h"
#include "platform/audio_devices.h"

namespace {

class FakeLayer;

class FakeStream final : public AudioStream {
  public:
    FakeStream(FakeLayer& layer, std::string name, bool input, StreamErrorCallback on_error);
    ~FakeStream() override;
    tl::expected<void, std::string> start() override { return {}; }

    std::string name;
    bool input;
    StreamErrorCallback on_error;

  private:
    FakeLayer& layer_;
};

// Devices by name; the defaults are the first output and the first input listed. Every plug and
// unplug moves the change count on, as a sound server's hot-plug event does.
class FakeLayer final : public AudioDeviceFacility {
  public:
    std::vector<std::pair<std::string, bool>> list;  // (name, input)
    // Streams close on a thread of their own (with a bound), so the list of open ones is shared.
    mutable std::mutex open_mutex;
    std::vector<FakeStream*> open;
    std::atomic<std::uint64_t> changes{0};

    void plug(const std::string& name, bool input) {
        list.emplace_back(name, input);
        ++changes;
    }
    // The device goes: an open stream on it reports the loss, as the device layer does.
    void unplug(const std::string& name) {
        std::erase_if(list, [&](const auto& d) { return d.first == name; });
        ++changes;
        std::lock_guard lock(open_mutex);
        for (FakeStream* stream : open)
            if (stream->name == name) stream->on_error("장치 연결이 끊겼어요");
    }
    FakeStream* input_stream() const {
        std::lock_guard lock(open_mutex);
        for (FakeStream* stream : open)
            if (stream->input) return stream;
        return nullptr;
    }
    // The name of the open input stream's device, or nothing.
    std::optional<std::string> input_open() const {
        std::lock_guard lock(open_mutex);
        for (const FakeStream* stream : open)
            if (stream->input) return stream->name;
        return std::nullopt;
    }

    tl::expected<std::vector<AudioDevice>, std::string> devices() override {
        std::vector<AudioDevice> out;
        for (std::size_t i = 0; i < list.size(); ++i)
            out.push_back(AudioDevice{std::uint32_t(i), list[i].second, !list[i].second, list[i].first});
        return out;
    }
    std::optional<AudioDevice> default_device(StreamDirection direction) override {
        const bool input = direction == StreamDirection::Input;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].second == input) return AudioDevice{std::uint32_t(i), input, !input, list[i].first};
        return std::nullopt;
    }
    tl::expected<StreamConfig, std::string> default_config(const AudioDevice&, StreamDirection) override {
        return StreamConfig{SampleFormat::F32, 2, 48000};
    }
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamConfig&, OutputCallback,
        StreamErrorCallback on_error) override {
        return std::make_unique<FakeStream>(*this, *device.name, false, std::move(on_error));
    }
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamConfig&, InputCallback,
        StreamErrorCallback on_error) override {
        return std::make_unique<FakeStream>(*this, *device.name, true, std::move(on_error));
    }
    std::uint64_t device_changes() const override { return changes.load(); }
};

FakeStream::FakeStream(FakeLayer& layer, std::string name_in, bool input_in, StreamErrorCallback on_error_in)
    : name(std::move(name_in)), input(input_in), on_error(std::move(on_error_in)), layer_(layer) {
    std::lock_guard lock(layer_.open_mutex);
    layer_.open.push_back(this);
}
FakeStream::~FakeStream() {
    std::lock_guard lock(layer_.open_mutex);
    std::erase(layer_.open, this);
}

AppEnvironment environment_over(FakeLayer& layer) {
    AppEnvironment env;
    env.list_devices = [&layer] { return list_devices(layer); };
    env.start_engine = [&layer](std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input,
                                const std::optional<std::string>& output) {
        return start_engine(layer, std::move(shared), input, output);
    };
    env.device_changes = [&layer] { return layer.device_changes(); };
    return env;
}

std::shared_ptr<const DecodedTrack> track_of_seconds(double seconds) {
    auto t = std::make_shared<DecodedTrack>();
    t->sample_rate = 100;
    t->left.assign(std::size_t(seconds * 100), 0.0f);
    t->right = t->left;
    return t;
}

}  // namespace

// A chosen USB microphone is unplugged mid-song and plugged back in: the window says so each time,
// the song goes on at its position on the built-in microphone (or without one), and the USB one is
// taken again once the server lists it.
TEST(InputDevice, an_unplugged_microphone_falls_back_and_is_taken_again_when_it_returns) {
    struct Case {
        const char* what;
        bool builtin_mic;
        std::optional<std::string> input_after_loss;
        const char* status_after_loss;
    };
    const Case cases[] = {
        {"built-in microphone present", true, "내장 마이크",
         "마이크 연결이 끊겨서 시스템 기본 마이크로 바꿨어요"},
        {"no other microphone", false, std::nullopt, "마이크 연결이 끊겼어요: 마이크 없이 계속해요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLayer layer;
        layer.plug("스피커", false);
        if (c.builtin_mic) layer.plug("내장 마이크", true);
        layer.plug("USB 마이크", true);
        App app(environment_over(layer));
        app.input_device = "USB 마이크";
        app.shared->mic_on.store(true);  // the microphone's stream opens only while it is on
        app.restart_engine();
        ASSERT_EQ(layer.input_open(), std::optional<std::string>("USB 마이크"));
        app.track = track_of_seconds(60.0);
        app.shared->playing.store(true);
        app.shared->position_s.store(12.5f);

        app.watch_input_device();  // nothing lost yet: nothing happens
        EXPECT_FALSE(app.status);

        app.shared->mic_level_db.store(-20.0f);  // as the lost microphone last left it
        layer.unplug("USB 마이크");
        app.watch_input_device();
        EXPECT_EQ(app.status, std::optional<std::string>(c.status_after_loss));
        if (!c.builtin_mic) {
            EXPECT_EQ(app.shared->mic_level_db.load(), -100.0f) << "the meter shows no level";
        }
        EXPECT_EQ(layer.input_open(), c.input_after_loss);
        ASSERT_TRUE(app.engine);
        EXPECT_EQ(app.engine->has_input(), c.builtin_mic);
        EXPECT_FALSE(app.input_device) << "the combo shows 시스템 기본";
        EXPECT_EQ(std::count(app.input_devices.begin(), app.input_devices.end(), "USB 마이크"), 0)
            << "the list was read again";
        EXPECT_TRUE(app.shared->playing.load());
        EXPECT_FLOAT_EQ(app.shared->position_s.load(), 12.5f);
        app.watch_input_device();  // handled once, not every frame
        EXPECT_EQ(layer.input_open(), c.input_after_loss);

        layer.plug("USB 마이크", true);
        app.watch_input_device();
        EXPECT_EQ(app.input_device, std::optional<std::string>("USB 마이크"));
        EXPECT_EQ(layer.input_open(), std::optional<std::string>("USB 마이크"));
        EXPECT_EQ(app.status, std::optional<std::string>("마이크가 다시 연결됐어요: USB 마이크"));
    }
}

// The system default microphone goes, and the one the server takes next goes as well: the second
// loss is shown and the song goes on without voice rather than restarting every frame; a device
// that appears afterwards is tried.
TEST(InputDevice, a_second_loss_in_a_row_goes_on_without_microphone_until_a_device_appears) {
    FakeLayer layer;
    layer.plug("스피커", false);
    layer.plug("헤드셋 마이크", true);
    layer.plug("내장 마이크", true);
    App app(environment_over(layer));
    app.shared->mic_on.store(true);  // the microphone's stream opens only while it is on
    app.follow_microphone();
    ASSERT_EQ(layer.input_open(), std::optional<std::string>("헤드셋 마이크"));

    layer.unplug("헤드셋 마이크");
    app.watch_input_device();
    EXPECT_EQ(layer.input_open(), std::optional<std::string>("내장 마이크"));
    EXPECT_EQ(app.status, std::optional<std::string>("마이크 연결이 끊겨서 시스템 기본 마이크로 바꿨어요"));

    // The second loss comes with the device still listed (a stream that broke): no restart.
    auto* engine_before = app.engine.get();
    layer.input_stream()->on_error("장치 연결이 끊겼어요");
    app.watch_input_device();
    EXPECT_EQ(app.engine.get(), engine_before);
    EXPECT_EQ(app.status, std::optional<std::string>("마이크 연결이 끊겼어요: 마이크 없이 계속해요"));
    app.watch_input_device();
    EXPECT_EQ(app.engine.get(), engine_before);

    layer.unplug("내장 마이크");
    app.watch_input_device();
    layer.plug("새 마이크", true);
    app.watch_input_device();
    EXPECT_EQ(layer.input_open(), std::optional<std::string>("새 마이크"));
    EXPECT_EQ(app.status, std::optional<std::string>("마이크가 다시 연결됐어요"));
}

// Switched on without a microphone, the microphone section says so under the switch (the status
// line may since show something else); switched off, or with a microphone, it says nothing.
TEST(InputDevice, the_microphone_section_says_when_there_is_no_microphone) {
    const char* NOTE = "마이크를 쓸 수 없어요: 장치를 확인해 주세요";
    struct Case {
        bool microphone;
        bool mic_on;
        bool note;
    };
    for (const Case c : {Case{false, true, true}, Case{false, false, false}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "microphone " << c.microphone << " on " << c.mic_on);
        FakeLayer layer;
        layer.plug("스피커", false);
        if (c.microphone) layer.plug("마이크", true);
        App app(environment_over(layer));
        app.shared->mic_on.store(c.mic_on);
        app.follow_microphone();  // as the frame update does
        HeadlessUi ui;
        std::string text;
        ui.frame(ImVec2(-1, -1), false, [&] {
            ImGui::LogToBuffer();
            draw_mixer_panel(app);
            text = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        EXPECT_EQ(text.find(NOTE) != std::string::npos, c.note) << text;
    }
}

TEST(DeviceRow, tells_the_frame_in_which_its_list_opens) {
    HeadlessUi ui;
    const std::vector<std::string> names{"A"};
    std::optional<std::string> choice;
    int opened_frames = 0;
    auto body = [&] {
        bool opened = false;
        device_row("mic", "마이크", names, choice, &opened);
        opened_frames += opened ? 1 : 0;
    };
    const ImVec2 o = HeadlessUi::origin();
    const ImVec2 combo(o.x + 46.0f + ImGui::GetStyle().ItemSpacing.x + 40.0f, o.y + 10.0f);
    ui.click(combo, body);
    for (int i = 0; i < 5; ++i) ui.frame(ImVec2(-1, -1), false, body);  // still open, or closed
    EXPECT_EQ(opened_frames, 1);
    ui.click(combo, body);  // closes
    ui.click(combo, body);  // opens again
    EXPECT_EQ(opened_frames, 2);
}

// "지연 확인" without a microphone says at once that nothing was heard; a check whose engine is
// replaced (another device chosen) while it runs ends the same way instead of waiting forever.
TEST(InputDevice, the_latency_check_without_a_microphone_to_hear_it_says_so) {
    const std::string NOT_HEARD = "마이크에서 소리를 찾지 못했어요";
    FakeLayer layer;
    layer.plug("스피커", false);
    App app(environment_over(layer));
    app.start_latency_check();
    EXPECT_FALSE(app.latency_check.running());
    EXPECT_EQ(app.latency_check.text, NOT_HEARD);

    layer.plug("마이크", true);
    app.shared->mic_on.store(true);  // the microphone's stream opens only while it is on
    app.restart_engine();
    app.start_latency_check();
    EXPECT_TRUE(app.latency_check.running());
    EXPECT_EQ(app.latency_check.text, "확인 중…");
    EXPECT_EQ(app.engine->latency_probe()->request.load(), app.latency_check.request);
    app.update_latency_check(std::chrono::steady_clock::now());
    EXPECT_TRUE(app.latency_check.running()) << "the streams have not run yet";
    app.restart_engine();
    app.update_latency_check(std::chrono::steady_clock::now());
    EXPECT_FALSE(app.latency_check.running());
    EXPECT_EQ(app.latency_check.text, NOT_HEARD);
}
