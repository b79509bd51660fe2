// The engine start against a fake device facility: which failures stop the engine and which only
// cost the microphone, the exact messages, and that the pieces are wired together (voice from the
// input callback reaches the output callback at the right rate, the worker fills the music ring,
// dropping the engine stops everything).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/latency_check.h"
#include "platform/audio_devices.h"
#include "platform/stream_closer.h"
#include "support/alloc_counter.h"
#include "support/signal.h"

namespace {

struct FakeDevice {
    std::optional<std::string> name;
    bool input = false;
    bool output = false;
    tl::expected<StreamConfig, std::string> input_config = StreamConfig{SampleFormat::F32, 1, 48000};
    tl::expected<StreamConfig, std::string> output_config = StreamConfig{SampleFormat::F32, 2, 48000};
};

class FakeFacility;

// A stream that runs only when the test calls its callbacks.
class FakeStream final : public AudioStream {
  public:
    FakeStream(FakeFacility& facility, StreamDirection direction, std::size_t device, StreamConfig config,
               OutputCallback on_output, InputCallback on_input, StreamErrorCallback on_error);
    ~FakeStream() override;
    tl::expected<void, std::string> start() override;

    StreamDirection direction;
    std::size_t device;  // index into FakeFacility::list
    StreamConfig config;
    OutputCallback on_output;
    InputCallback on_input;
    StreamErrorCallback on_error;
    bool started = false;

  private:
    FakeFacility& facility_;
};

class FakeFacility final : public AudioDeviceFacility {
  public:
    std::vector<FakeDevice> list;
    std::optional<std::string> enumeration_error;
    std::optional<std::size_t> default_input;
    std::optional<std::size_t> default_output;
    std::optional<std::string> build_error[2];  // by direction: [0] input, [1] output
    std::optional<std::string> start_error[2];
    FakeStream* input = nullptr;  // live streams, or null
    FakeStream* output = nullptr;
    // Input streams built and input streams destroyed so far, and what a destroyed input stream
    // does before it goes (a device that never answers blocks here). Streams close on threads of
    // their own, so these are shared and atomic.
    std::shared_ptr<std::atomic<int>> inputs_built = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> inputs_closed = std::make_shared<std::atomic<int>>(0);
    std::function<void()> on_input_close;

    tl::expected<std::vector<AudioDevice>, std::string> devices() override {
        if (enumeration_error) return tl::unexpected(*enumeration_error);
        std::vector<AudioDevice> out;
        for (std::size_t i = 0; i < list.size(); ++i) out.push_back(describe(i));
        return out;
    }
    std::optional<AudioDevice> default_device(StreamDirection direction) override {
        const auto& index = direction == StreamDirection::Input ? default_input : default_output;
        if (!index) return std::nullopt;
        return describe(*index);
    }
    tl::expected<StreamConfig, std::string> default_config(const AudioDevice& device,
                                                           StreamDirection direction) override {
        const FakeDevice& d = list.at(device.id);
        return direction == StreamDirection::Input ? d.input_config : d.output_config;
    }
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, OutputCallback on_data,
        StreamErrorCallback on_error) override {
        if (build_error[1]) return tl::unexpected(*build_error[1]);
        return std::make_unique<FakeStream>(*this, StreamDirection::Output, device.id, config,
                                            std::move(on_data), InputCallback{}, std::move(on_error));
    }
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, InputCallback on_data,
        StreamErrorCallback on_error) override {
        if (build_error[0]) return tl::unexpected(*build_error[0]);
        inputs_built->fetch_add(1);
        return std::make_unique<FakeStream>(*this, StreamDirection::Input, device.id, config,
                                            OutputCallback{}, std::move(on_data), std::move(on_error));
    }

  private:
    AudioDevice describe(std::size_t i) const {
        return AudioDevice{static_cast<std::uint32_t>(i), list[i].input, list[i].output, list[i].name};
    }
};

FakeStream::FakeStream(FakeFacility& facility, StreamDirection direction, std::size_t device,
                       StreamConfig config, OutputCallback on_output, InputCallback on_input,
                       StreamErrorCallback on_error)
    : direction(direction),
      device(device),
      config(config),
      on_output(std::move(on_output)),
      on_input(std::move(on_input)),
      on_error(std::move(on_error)),
      facility_(facility) {
    (direction == StreamDirection::Input ? facility_.input : facility_.output) = this;
}
FakeStream::~FakeStream() {
    if (direction == StreamDirection::Input && facility_.on_input_close) facility_.on_input_close();
    (direction == StreamDirection::Input ? facility_.input : facility_.output) = nullptr;
    if (direction == StreamDirection::Input) facility_.inputs_closed->fetch_add(1);
}
tl::expected<void, std::string> FakeStream::start() {
    const auto& error = facility_.start_error[direction == StreamDirection::Input ? 0 : 1];
    if (error) return tl::unexpected(*error);
    started = true;
    return {};
}

// A speaker (default output) and a microphone (default input), as on most machines.
FakeFacility usual_machine() {
    FakeFacility f;
    f.list.push_back(FakeDevice{"스피커", false, true});
    f.list.push_back(FakeDevice{"마이크 배열", true, false});
    f.default_output = 0;
    f.default_input = 1;
    return f;
}

constexpr StreamConfig I16_STEREO{SampleFormat::I16, 2, 48000};

// The shared record with the microphone switched on, as a user who sings has it.
std::shared_ptr<EngineShared> mic_switched_on() {
    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    return shared;
}

TEST(StartEngine, output_failures_stop_the_engine_and_close_every_stream) {
    struct Case {
        const char* what;
        void (*setup)(FakeFacility&);
        std::optional<std::string> output_name;
        std::string message;
    };
    const Case cases[] = {
        {"no device at all", [](FakeFacility& f) { f = FakeFacility{}; }, std::nullopt,
         "출력 장치를 찾을 수 없어요"},
        {"named device vanished, default present", [](FakeFacility&) {}, "USB 헤드셋",
         "출력 장치를 찾을 수 없어요"},
        {"name of an input-only device", [](FakeFacility&) {}, "마이크 배열", "출력 장치를 찾을 수 없어요"},
        {"enumeration fails", [](FakeFacility& f) { f.enumeration_error = "목록 오류"; }, "스피커",
         "목록 오류"},
        {"configuration fails",
         [](FakeFacility& f) { f.list[0].output_config = tl::unexpected(std::string("no config")); },
         std::nullopt, "출력 장치 설정 실패: no config"},
        {"16-bit output", [](FakeFacility& f) { f.list[0].output_config = I16_STEREO; }, std::nullopt,
         "지원하지 않는 출력 형식: I16"},
        {"64-bit float output",
         [](FakeFacility& f) {
             f.list[0].output_config = StreamConfig{SampleFormat::F64, 2, 48000};
         },
         std::nullopt, "지원하지 않는 출력 형식: F64"},
        {"stream cannot be built", [](FakeFacility& f) { f.build_error[1] = "busy"; }, std::nullopt,
         "출력 스트림 생성 실패: busy"},
        {"stream cannot start", [](FakeFacility& f) { f.start_error[1] = "stalled"; }, std::nullopt,
         "출력 시작 실패: stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFacility facility = usual_machine();
        c.setup(facility);
        auto engine = start_engine(facility, mic_switched_on(), std::nullopt, c.output_name);
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error(), c.message);
        EXPECT_EQ(facility.input, nullptr);  // an input stream already running is dropped too
        EXPECT_EQ(facility.output, nullptr);
    }
}

TEST(StartEngine, input_failures_leave_a_running_engine_without_microphone) {
    struct Case {
        const char* what;
        void (*setup)(FakeFacility&);
        std::optional<std::string> input_name;
        std::string warning;
    };
    const Case cases[] = {
        {"no input device at all",
         [](FakeFacility& f) {
             f.list.pop_back();
             f.default_input.reset();
         },
         std::nullopt, "마이크를 찾을 수 없어요"},
        {"named microphone vanished", [](FakeFacility&) {}, "USB 마이크", "마이크를 찾을 수 없어요"},
        {"name of an output-only device", [](FakeFacility&) {}, "스피커", "마이크를 찾을 수 없어요"},
        {"enumeration fails", [](FakeFacility& f) { f.enumeration_error = "목록 오류"; }, "마이크 배열",
         "목록 오류"},
        {"configuration fails",
         [](FakeFacility& f) { f.list[1].input_config = tl::unexpected(std::string("no config")); },
         std::nullopt, "마이크 설정 실패: no config"},
        {"16-bit microphone", [](FakeFacility& f) { f.list[1].input_config = I16_STEREO; }, std::nullopt,
         "지원하지 않는 마이크 형식: I16"},
        {"stream cannot be built", [](FakeFacility& f) { f.build_error[0] = "busy"; }, std::nullopt,
         "마이크 스트림 생성 실패: busy"},
        {"stream cannot start", [](FakeFacility& f) { f.start_error[0] = "stalled"; }, std::nullopt,
         "마이크 시작 실패: stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFacility facility = usual_machine();
        c.setup(facility);
        auto engine = start_engine(facility, mic_switched_on(), c.input_name, std::nullopt);
        ASSERT_TRUE(engine.has_value()) << engine.error();
        EXPECT_EQ((*engine)->mic_warning(), c.warning);
        EXPECT_FALSE((*engine)->has_input());
        EXPECT_EQ(facility.input, nullptr);  // a stream that failed to start is dropped
        ASSERT_NE(facility.output, nullptr);
        EXPECT_TRUE(facility.output->started);
    }
}

TEST(StartEngine, named_devices_match_byte_for_byte_among_capable_devices) {
    FakeFacility facility;
    facility.list.push_back(FakeDevice{std::nullopt, true, true});  // name unreadable: never matches
    facility.list.push_back(FakeDevice{"Speakers", true, false});   // same name, input only
    facility.list.push_back(FakeDevice{"speakers", false, true});   // differs in case
    facility.list.push_back(FakeDevice{"Speakers", false, true});
    facility.list.push_back(FakeDevice{"Speakers", false, true});  // a second one is never chosen
    facility.default_output = 2;
    facility.default_input = 0;

    auto engine = start_engine(facility, mic_switched_on(), "Speakers", "Speakers");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    ASSERT_NE(facility.output, nullptr);
    EXPECT_EQ(facility.output->device, 3u);
    ASSERT_NE(facility.input, nullptr);
    EXPECT_EQ(facility.input->device, 1u);
    EXPECT_FALSE((*engine)->mic_warning().has_value());
}

TEST(ListDevices, names_by_direction_in_enumeration_order_without_unreadable_ones) {
    FakeFacility facility;
    facility.list.push_back(FakeDevice{"B 출력", false, true});
    facility.list.push_back(FakeDevice{std::nullopt, true, true});
    facility.list.push_back(FakeDevice{"A 입력", true, false});
    facility.list.push_back(FakeDevice{"양방향", true, true});
    const DeviceLists lists = list_devices(facility);
    EXPECT_EQ(lists.inputs, (std::vector<std::string>{"A 입력", "양방향"}));
    EXPECT_EQ(lists.outputs, (std::vector<std::string>{"B 출력", "양방향"}));

    facility.enumeration_error = "목록 오류";
    const DeviceLists none = list_devices(facility);
    EXPECT_TRUE(none.inputs.empty());
    EXPECT_TRUE(none.outputs.empty());
}

TEST(StartEngine, stream_errors_write_one_line_to_standard_error) {
    FakeFacility facility = usual_machine();
    auto engine = start_engine(facility, mic_switched_on(), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    testing::internal::CaptureStderr();
    facility.input->on_error("장치 연결이 끊겼어요");
    EXPECT_FALSE((*engine)->output_lost());  // the microphone is not the output
    facility.output->on_error("device lost");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "마이크 오류: 장치 연결이 끊겼어요\n출력 오류: device lost\n");
    // The window learns of the lost output device too, and moves to another one.
    EXPECT_TRUE((*engine)->output_lost());
}

// Each stream's loss reaches the window as its own flag, so an unplugged microphone is not taken for
// a lost speaker (which would move the output) and the other way round.
TEST(StartEngine, a_lost_microphone_and_a_lost_output_are_told_apart) {
    for (const bool microphone : {true, false}) {
        SCOPED_TRACE(microphone ? "microphone" : "output");
        FakeFacility facility = usual_machine();
        auto shared = make_engine_shared();
        shared->mic_on.store(true);  // the microphone's stream opens only while it is on
        auto engine = start_engine(facility, shared, std::nullopt, std::nullopt);
        ASSERT_TRUE(engine.has_value()) << engine.error();
        EXPECT_FALSE((*engine)->input_lost());
        testing::internal::CaptureStderr();
        (microphone ? facility.input : facility.output)->on_error("장치 연결이 끊겼어요");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ((*engine)->input_lost(), microphone);
        EXPECT_EQ((*engine)->output_lost(), !microphone);
    }
}

// Runs both fake device threads in step for `seconds`: one input buffer of 10 ms at 48 kHz (stereo,
// from `mic`), then as many 10 ms output buffers at the output rate; returns the left channel.
std::vector<float> run_devices(FakeFacility& facility, double seconds, float (*mic)(std::size_t frame)) {
    const unsigned out_rate = facility.output->config.rate_hz;
    const unsigned out_ch = facility.output->config.channels;
    std::vector<float> in_buf(480 * 2);
    std::vector<float> out_buf(out_rate / 100 * out_ch);
    std::vector<float> left;
    std::size_t in_frame = 0;
    for (int block = 0; block < int(seconds * 100); ++block) {
        for (std::size_t i = 0; i < 480; ++i, ++in_frame) in_buf[2 * i] = in_buf[2 * i + 1] = mic(in_frame);
        facility.input->on_input(in_buf);
        facility.output->on_output(out_buf);
        for (std::size_t i = 0; i < out_buf.size(); i += out_ch) left.push_back(out_buf[i]);
    }
    return left;
}

FakeFacility cd_rate_speaker() {
    FakeFacility facility = usual_machine();
    facility.list[0].output_config = StreamConfig{SampleFormat::F32, 2, 44100};
    facility.list[1].input_config = StreamConfig{SampleFormat::F32, 2, 48000};
    return facility;
}

std::shared_ptr<EngineShared> open_microphone() {
    auto shared = make_engine_shared();
    shared->mic_on.store(true);
    shared->gate_db.store(-80.0f);  // gate off
    shared->low_cut.store(false);
    shared->echo_level.store(0.0f);
    // A held sine is its own echo as far as a canceller can tell (the voice comes back in the
    // reference); these tests measure the voice path's rate and level, not the canceller.
    shared->echo_cancel.store(false);
    return shared;
}

TEST(StartEngine, voice_reaches_a_44100_hz_speaker_at_its_own_pitch) {
    FakeFacility facility = cd_rate_speaker();
    auto engine = start_engine(facility, open_microphone(), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    ASSERT_NE(facility.input, nullptr);

    const auto left = run_devices(facility, 2.0, [](std::size_t n) {
        return 0.4f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / 48000.0));
    });
    // The last second, long after the gate, volume and prefill ramps (all well under 0.5 s).
    const float* tail = left.data() + left.size() - 44100;
    // A voice step of 48000 / 44100 keeps 1 kHz at 1 kHz; a step of 1 would give 918.75 Hz.
    EXPECT_NEAR(test_support::zero_crossing_frequency(tail, 44100, 44100.0), 1000.0, 2.0);
    // Full volume, no music: the sine's own RMS (0.4 / √2), within the linear interpolation's loss.
    EXPECT_NEAR(test_support::rms(tail, 44100), 0.4 / std::sqrt(2.0), 0.01);
}

TEST(StartEngine, echo_line_holds_two_seconds_at_the_speaker_rate) {
    FakeFacility facility = cd_rate_speaker();
    auto shared = open_microphone();
    shared->echo_level.store(1.0f);
    shared->echo_repeat.store(0.0f);
    shared->echo_interval_ms.store(10000.0f);  // beyond the line: the delay becomes its length − 1
    auto engine = start_engine(facility, shared, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();

    // A 10 ms burst of full-scale DC after one second, once the voice is running at full gain.
    const auto left =
        run_devices(facility, 3.5, [](std::size_t n) { return n >= 48000 && n < 48480 ? 0.5f : 0.0f; });
    auto onset = [&](std::size_t from) {
        for (std::size_t i = from; i < left.size(); ++i) {
            if (std::fabs(left[i]) > 0.1f) return i;
        }
        return left.size();
    };
    const std::size_t dry = onset(0);
    ASSERT_LT(dry, left.size());
    const std::size_t echo = onset(dry + 44100);  // past the dry burst
    ASSERT_LT(echo, left.size());
    // 88200 samples of line give a delay of 88199 frames; the onset threshold may fall one frame
    // either way on the low-passed echo.
    EXPECT_NEAR(double(echo - dry), 88199.0, 2.0);
}

// Waits (bounded) until `done` holds; streams close on threads of their own.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

TEST(StartEngine, the_microphone_stream_is_open_only_while_the_switch_is_on) {
    FakeFacility facility = usual_machine();
    auto shared = make_engine_shared();
    // A steady tone played back is what the echo canceller is there to take out.
    shared->echo_cancel.store(false);
    auto engine = start_engine(facility, shared, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    // Off at start: no capture stream at all, and nothing to warn about.
    EXPECT_EQ(facility.inputs_built->load(), 0);
    EXPECT_FALSE((*engine)->has_input());
    EXPECT_FALSE((*engine)->mic_warning().has_value());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);
        ASSERT_TRUE((*engine)->has_input());
        ASSERT_NE(facility.input, nullptr);
        EXPECT_TRUE(facility.input->started);
        EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);  // already open: nothing new
        EXPECT_EQ(facility.inputs_built->load(), round + 1);
        EXPECT_EQ((*engine)->follow_microphone(false), std::nullopt);
        EXPECT_FALSE((*engine)->has_input());
        EXPECT_TRUE(eventually([&] { return facility.inputs_closed->load() == round + 1; }));
    }

    // The voice still reaches the output after the stream was opened a second time: the voice
    // ring went from the first microphone chain to the next.
    shared->mic_on.store(true);
    shared->gate_db.store(-80.0f);
    shared->low_cut.store(false);
    shared->echo_level.store(0.0f);
    ASSERT_EQ((*engine)->follow_microphone(true), std::nullopt);
    const auto left = run_devices(facility, 1.0, [](std::size_t) { return 0.25f; });
    EXPECT_NEAR(left.back(), 0.25f, 0.02f);
}

TEST(StartEngine, a_microphone_that_cannot_open_warns_once_per_switch) {
    FakeFacility facility = usual_machine();
    facility.build_error[0] = "busy";
    auto engine = start_engine(facility, make_engine_shared(), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    const std::optional<std::string> busy("마이크 스트림 생성 실패: busy");
    EXPECT_EQ((*engine)->follow_microphone(true), busy);
    EXPECT_EQ((*engine)->mic_warning(), busy);
    // Every frame asks again; only a new switch-on tries again.
    EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);
    facility.build_error[0].reset();
    EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);
    EXPECT_FALSE((*engine)->has_input());
    (*engine)->follow_microphone(false);
    EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);
    EXPECT_TRUE((*engine)->has_input());
    EXPECT_FALSE((*engine)->mic_warning().has_value());
}

// A capture device whose close never comes back (its server delivers nothing) holds neither the
// switch nor the engine's end: both go on after the bound, and the close finishes on its own.
TEST(StartEngine, a_close_that_does_not_return_holds_neither_the_switch_nor_the_engine_drop) {
    set_stream_close_bound(std::chrono::milliseconds(50));
    FakeFacility facility = usual_machine();
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    facility.on_input_close = [answered] { answered.wait(); };
    auto engine = start_engine(facility, mic_switched_on(), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    ASSERT_TRUE((*engine)->has_input());

    EXPECT_EQ((*engine)->follow_microphone(false), std::nullopt);  // returns with the close running
    EXPECT_EQ(stream_closes_pending(), 1);
    // On again while the old stream still closes: it cannot have the voice ring yet.
    EXPECT_EQ((*engine)->follow_microphone(true),
              std::optional<std::string>("마이크를 닫는 중이라 아직 켤 수 없어요"));
    EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);  // said once
    EXPECT_FALSE((*engine)->has_input());

    answer.set_value();  // the device answers at last
    ASSERT_TRUE(eventually([] { return stream_closes_pending() == 0; }));
    EXPECT_EQ((*engine)->follow_microphone(true), std::nullopt);  // the next frame opens it
    EXPECT_TRUE((*engine)->has_input());

    // Now the new stream hangs in its close, and the engine is dropped (a device switch, the exit).
    std::promise<void> second;
    std::shared_future<void> second_answered = second.get_future().share();
    facility.on_input_close = [second_answered] { second_answered.wait(); };
    engine->reset();  // returns after the bound (it used to wait for ever)
    EXPECT_EQ(facility.output, nullptr);
    EXPECT_EQ(stream_closes_pending(), 1);
    second.set_value();
    EXPECT_TRUE(eventually([] { return stream_closes_pending() == 0; }));
    set_stream_close_bound(std::chrono::milliseconds(1500));
}

TEST(StartEngine, worker_fills_the_music_ring_and_dropping_the_engine_stops_everything) {
    FakeFacility facility = usual_machine();
    auto shared = make_engine_shared();
    auto engine = start_engine(facility, shared, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();

    auto track = std::make_shared<DecodedTrack>();
    track->sample_rate = 48000;
    track->left = test_support::sine(440.0, 48000.0, 48000 * 5, 0.5f);
    track->right = track->left;
    (*engine)->send(LoadCommand{track, 0.0});
    shared->playing.store(true);

    // Play from the device thread until the music arrives; the worker answers the flush request
    // and renders from its own thread, so give it up to ten seconds on a loaded machine.
    std::vector<float> buffer(512 * 2);
    float loudest = 0.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loudest < 0.05f && std::chrono::steady_clock::now() < deadline) {
        facility.output->on_output(buffer);
        for (float x : buffer) loudest = std::max(loudest, std::fabs(x));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(loudest, 0.05f);

    engine->reset();
    EXPECT_EQ(facility.output, nullptr);
    EXPECT_EQ(facility.input, nullptr);
    // The streams held the mixer and the microphone chain; the worker holds the last other handle
    // and lets go of it when it sees the channel closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared.use_count() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(StartEngine, device_callbacks_allocate_nothing) {
    FakeFacility facility = cd_rate_speaker();
    auto engine = start_engine(facility, open_microphone(), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    auto mic = [](std::size_t n) { return n % 100 < 50 ? 0.3f : -0.3f; };
    run_devices(facility, 0.2, mic);  // warm-up

    std::vector<float> in_buf(480 * 2, 0.25f);
    std::vector<float> out_buf(441 * 2);
    test_support::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        facility.input->on_input(in_buf);
        facility.output->on_output(out_buf);
    }
    EXPECT_EQ(scope.count(), 0u);
}

// The latency check through the real mixer and microphone chain: the microphone hears the speaker
// LOOP_DELAY samples late, so the chirp the mixer plays must turn up that far into the copy (one
// more for the input resampler). Playing and copying take nothing from the heap.
TEST(StartEngine, the_latency_check_finds_its_chirp_as_late_as_the_microphone_hears_it) {
    constexpr std::size_t LOOP_DELAY = 1000;
    FakeFacility facility = usual_machine();
    auto shared = open_microphone();
    // The microphone's stream opens only while it is on; no voice goes back to the speaker.
    shared->voice_volume.store(0.0f);
    auto engine = start_engine(facility, shared, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    const std::shared_ptr<LatencyProbe> probe = (*engine)->latency_probe();
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(facility.input->config.channels, 1u);

    // Speaker (left channel) to microphone through a delay line, 10 ms buffers in lock step.
    std::vector<float> line(LOOP_DELAY, 0.0f);
    std::vector<float> in_buf(480);
    std::vector<float> out_buf(480 * 2);
    line.reserve(LOOP_DELAY + 480);
    probe->request.fetch_add(1);
    std::size_t allocations = 0;
    for (int block = 0; block < 60 && probe->captured_request.load() != 1; ++block) {
        std::copy(line.begin(), line.begin() + 480, in_buf.begin());
        line.erase(line.begin(), line.begin() + 480);
        test_support::AllocationScope scope;
        facility.input->on_input(in_buf);
        facility.output->on_output(out_buf);
        allocations += scope.count();
        for (std::size_t i = 0; i < 480; ++i) line.push_back(out_buf[2 * i]);
    }
    EXPECT_EQ(allocations, 0u);
    ASSERT_EQ(probe->captured_request.load(), 1u) << "the copy was never completed";
    EXPECT_EQ(probe->played.load(), 1u);
    const std::optional<std::size_t> lag = find_chirp(probe->captured, probe->chirp);
    ASSERT_TRUE(lag.has_value());
    EXPECT_NEAR(double(*lag), double(LOOP_DELAY + 1), 1.0);
}

}  // namespace

namespace {

// The real facility on a machine whose sound server cannot be reached: no crash, a plain message.
TEST(StartEngine, without_a_sound_server_fails_with_a_message) {
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/tunevox-test/native", 1);
    EXPECT_TRUE(list_devices().outputs.empty());
    auto engine = start_engine(make_engine_shared(), std::nullopt, std::nullopt);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "출력 장치를 찾을 수 없어요");
    auto named = start_engine(make_engine_shared(), std::nullopt, "스피커");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().rfind("오디오를 시작할 수 없어요: ", 0), 0u) << named.error();
}

}  // namespace
