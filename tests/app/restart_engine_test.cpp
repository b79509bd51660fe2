// App::restart_engine with an engine start the test controls: every started engine's commands are
// read back, so the test sees what the new engine is told to play and where.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "engine/command_channel.h"
#include "platform/audio_devices.h"  // the streams the test engines go without
#include "support/wav_writer.h"

namespace {

// Stands in for the engine start. Each call records its input and output device pair in `devices`.
// A successful start also adds its channel's receiving end to `receivers`, so receiver k belongs
// to the k-th engine that actually started.
struct EngineStarts {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> devices;
    std::vector<CommandReceiver> receivers;
    std::optional<std::string> mic_warning;
    std::optional<std::string> failure;

    AppEnvironment environment() {
        AppEnvironment env;
        env.start_engine = [this](std::shared_ptr<EngineShared>, const std::optional<std::string>& input,
                                  const std::optional<std::string>& output)
            -> tl::expected<std::unique_ptr<Engine>, std::string> {
            devices.emplace_back(input, output);
            // The devices are recorded before the failure check, so a failed start still appears
            // in `devices` but adds no receiver; from then on the two vectors no longer share an
            // index.
            if (failure) return tl::unexpected(*failure);
            auto [tx, rx] = make_command_channel();
            receivers.push_back(std::move(rx));
            // The engine carries `mic_warning`, which lets a case check whether a start that
            // succeeds with a warning surfaces it in `app.status`.
            return std::make_unique<Engine>(std::move(tx), nullptr, nullptr, mic_warning);
        };
        return env;
    }

    // Everything engine k was sent, and whether it has been dropped since (its channel closed).
    std::pair<std::vector<EngineCommand>, bool> commands(std::size_t k) {
        std::vector<EngineCommand> out;
        for (EngineCommand command;;) {
            // `at` throws if k names an engine that was never started, rather than reading past
            // the vector.
            switch (receivers.at(k).try_receive(command)) {
                case CommandReceiver::Status::Command:
                    out.push_back(std::move(command));
                    continue;
                case CommandReceiver::Status::Empty:
                    return {out, false};
                case CommandReceiver::Status::Closed:
                    return {out, true};
            }
        }
    }
};

std::shared_ptr<const DecodedTrack> short_track() {
    auto t = std::make_shared<DecodedTrack>();
    t->sample_rate = 1000;
    // 120000 samples at 1000 per second make a 120 s track, so the 42.5 s position set below lies
    // inside it.
    t->left.assign(120000, 0.0f);
    t->right = t->left;
    return t;
}

TEST(RestartEngine, resumes_the_track_at_its_position_on_the_chosen_devices) {
    EngineStarts starts;
    App app(starts.environment());
    // Constructing the App already starts one engine, with no track to load.
    ASSERT_EQ(starts.receivers.size(), 1u);
    EXPECT_TRUE(starts.commands(0).first.empty()) << "no track yet, nothing to load";

    app.track = short_track();
    app.shared->position_s.store(42.5f);
    app.shared->playing.store(true);
    app.input_device = "마이크";
    app.output_device = "스피커";
    app.restart_engine();

    ASSERT_EQ(starts.receivers.size(), 2u);
    EXPECT_EQ(starts.devices.back().first, std::optional<std::string>("마이크"));
    EXPECT_EQ(starts.devices.back().second, std::optional<std::string>("스피커"));
    EXPECT_TRUE(starts.commands(0).second) << "the old engine is dropped";
    const auto [sent, closed] = starts.commands(1);
    EXPECT_FALSE(closed);
    ASSERT_EQ(sent.size(), 1u);
    const auto* load = std::get_if<LoadCommand>(&sent[0]);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->track, app.track);
    // 42.5 is exactly representable as a float, so the float stored in `position_s` widens to
    // exactly 42.5 in `start_s` and the double comparison holds.
    EXPECT_DOUBLE_EQ(load->start_s, 42.5);
    EXPECT_TRUE(app.shared->playing.load()) << "the play state survives the restart";
    EXPECT_FLOAT_EQ(app.shared->position_s.load(), 42.5f);
}

TEST(RestartEngine, shows_the_microphone_warning_or_clears_the_status) {
    EngineStarts starts;
    App app(starts.environment());
    struct Case {
        std::optional<std::string> warning;
        std::optional<std::string> failure;
        std::optional<std::string> status;
        bool engine;
    };
    // The cases run in order on one App, so each restart replaces the engine left by the case
    // before it. The third case ends with no engine at all.
    const Case cases[] = {
        {"마이크 스트림 생성 실패: busy", std::nullopt, "마이크 스트림 생성 실패: busy", true},
        {std::nullopt, std::nullopt, std::nullopt, true},
        {std::nullopt, "출력 장치를 찾을 수 없어요", "출력 장치를 찾을 수 없어요", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.value_or("none"));
        // The status is overwritten before every restart so that an expected nullopt proves the
        // restart cleared it rather than merely leaving it unset.
        app.status = "이전 상태";
        starts.mic_warning = c.warning;
        starts.failure = c.failure;
        app.restart_engine();
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.engine != nullptr, c.engine);
    }
}

// The kept "지연 시간" reaches the device layer before each engine starts (a restart is how a new
// choice takes effect); a layer without the setting (no hook) is simply not asked. The device lists
// are read again when the layer says its devices changed, and only then.
TEST(RestartEngine, asks_for_the_kept_latency_and_reads_changed_device_lists) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "config");
    // The kept latency is read when the App is constructed, which is why the first engine start
    // already asks the layer for 256.
    std::ofstream(dir / "config" / "settings.json") << R"({"latency_frames": 256})";
    EngineStarts starts;
    AppEnvironment env = starts.environment();
    env.config_dir = dir / "config";
    env.state_dir = dir / "state";
    std::vector<unsigned> asked;
    env.set_latency_frames = [&](unsigned frames) { asked.push_back(frames); };
    // `watch_input_device` compares the generation it reads with the one it last saw. The first
    // call at 7 leaves `listed` at 1, the move to 8 lists again, and a repeat call at 8 does not.
    std::uint64_t generation = 7;
    int listed = 0;
    env.device_changes = [&] { return generation; };
    env.list_devices = [&] {
        ++listed;
        return DeviceLists{{"마이크 " + std::to_string(listed)}, {"스피커 " + std::to_string(listed)}};
    };
    App app(std::move(env));
    EXPECT_TRUE(app.latency_setting_offered());
    EXPECT_EQ(asked, std::vector<unsigned>{256});
    app.latency_frames = 64;
    app.restart_engine();
    EXPECT_EQ(asked, (std::vector<unsigned>{256, 64}));

    app.watch_input_device();
    EXPECT_EQ(listed, 1);
    generation = 8;
    app.watch_input_device();
    EXPECT_EQ(listed, 2);
    // The stored lists come from the second listing, so the number in each name shows which
    // listing filled them.
    EXPECT_EQ(app.output_devices, std::vector<std::string>{"스피커 2"});
    app.watch_input_device();
    EXPECT_EQ(listed, 2);

    EngineStarts plain;
    // This environment sets no `set_latency_frames` hook, so the setting is not offered.
    App without(plain.environment());
    EXPECT_FALSE(without.latency_setting_offered());
}

}  // namespace
