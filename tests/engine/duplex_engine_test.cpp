// The engine on a PipeWire session of the test's own (tests/support/pipewire_sandbox.h): the
// duplex node lists the session's devices, plays an impulse from the microphone node to the speaker
// within one graph cycle of the direct link, runs at the quantum it asked for, follows a chosen
// speaker, and reports the loss of a chosen speaker that goes away, and of the daemon itself.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "platform/audio_devices.h"
#include "platform/pipewire_audio.h"
#include "support/pipewire_sandbox.h"

namespace {

namespace fs = std::filesystem;
using test_support::GraphProbe;
using test_support::PipewireSandbox;

// One session per test process: the layer's connection lives as long as the process.
class DuplexEngine : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tunevox-pw-" + std::to_string(getpid()));
        box_ = std::make_unique<PipewireSandbox>(dir_, false);
        ASSERT_EQ(box_->error(), "");
        for (const auto& [name, value] : box_->env()) setenv(name.c_str(), value.c_str(), 1);
        facility_ = pipewire_audio_facility();
        ASSERT_NE(facility_, nullptr);
        shared_->mic_on.store(true);
        shared_->gate_db.store(-80.0f);
        shared_->low_cut.store(false);
        shared_->denoise.store(0.0f);
        shared_->echo_level.store(0.0f);
        // The canceller works in 10 ms frames; the path itself is measured here.
        shared_->echo_cancel.store(false);
        shared_->bgm_volume.store(0.0f);
        shared_->voice_volume.store(1.0f);
    }
    void TearDown() override {
        box_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Waits for the smoothed gains, then the latency of a few impulses in samples (the largest),
    // or nothing when fewer than three of five arrive (a loaded machine may drop a cycle now and
    // then, and a single-sample impulse with it).
    std::optional<std::int64_t> worst_impulse(GraphProbe& probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::optional<std::int64_t> worst;
        int arrived = 0;
        for (int i = 0; i < 5; ++i) {
            if (const auto latency = probe.impulse()) {
                worst = std::max(worst.value_or(0), *latency);
                ++arrived;
            }
        }
        return arrived >= 3 ? worst : std::nullopt;
    }

    fs::path dir_;
    std::unique_ptr<PipewireSandbox> box_;
    AudioDeviceFacility* facility_ = nullptr;
    std::shared_ptr<EngineShared> shared_ = make_engine_shared();
};

}  // namespace

TEST_F(DuplexEngine, lists_the_sessions_sources_and_sinks_by_description) {
    const DeviceLists lists = list_devices(*facility_);
    EXPECT_NE(std::find(lists.outputs.begin(), lists.outputs.end(), PipewireSandbox::SINK_DESCRIPTION),
              lists.outputs.end());
    EXPECT_NE(std::find(lists.inputs.begin(), lists.inputs.end(), PipewireSandbox::MIC_DESCRIPTION),
              lists.inputs.end());
    const std::uint64_t before = facility_->device_changes();
    ASSERT_TRUE(box_->add_second_sink());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (facility_->device_changes() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(facility_->device_changes(), before);
    const DeviceLists again = list_devices(*facility_);
    EXPECT_NE(std::find(again.outputs.begin(), again.outputs.end(), PipewireSandbox::SECOND_SINK_DESCRIPTION),
              again.outputs.end());
}

// The impulse from the microphone node reaches the speaker's monitor within one cycle of what the
// direct link takes (one cycle), at each quantum asked for.
TEST_F(DuplexEngine, microphone_reaches_the_speaker_within_a_cycle_of_the_direct_link) {
    GraphProbe probe(*box_);
    ASSERT_TRUE(probe.linked());
    for (const unsigned quantum : {256u, 128u}) {
        SCOPED_TRACE(quantum);
        set_pipewire_quantum(quantum);
        auto engine = start_engine(*facility_, shared_, std::nullopt, std::nullopt);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_FALSE((*engine)->mic_warning());
        const auto worst = worst_impulse(probe);
        ASSERT_TRUE(worst);
        EXPECT_EQ((*engine)->running_quantum(), quantum);
        EXPECT_LE(*worst, std::int64_t(2 * quantum)) << "samples";
    }
    set_pipewire_quantum(0);
}

// A chosen speaker gets the sound (and the default none); when it goes away the engine says so.
TEST_F(DuplexEngine, plays_to_the_chosen_speaker_and_reports_its_removal) {
    ASSERT_TRUE(box_->add_second_sink());
    GraphProbe probe(*box_);  // hears the first (default) speaker
    ASSERT_TRUE(probe.linked());
    auto engine = start_engine(*facility_, shared_, std::nullopt,
                               std::string(PipewireSandbox::SECOND_SINK_DESCRIPTION));
    ASSERT_TRUE(engine) << engine.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(probe.impulse(std::chrono::milliseconds(300))) << "the default speaker heard the voice";
    EXPECT_FALSE((*engine)->output_lost());
    box_->remove_second_sink();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(*engine)->output_lost() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE((*engine)->output_lost());
    // The default speaker works on a new engine, as the program's fallback does it.
    engine->reset();
    auto fallback = start_engine(*facility_, shared_, std::nullopt, std::nullopt);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_TRUE(worst_impulse(probe));
}

// The sound server going away is the loss of the output: the program moves on as it does when its
// device goes, and a new engine finds no output device until the server is back.
TEST_F(DuplexEngine, the_daemon_going_away_loses_the_output) {
    auto engine = start_engine(*facility_, shared_, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_FALSE((*engine)->output_lost());
    box_->stop_daemons();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(*engine)->output_lost() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE((*engine)->output_lost());
    engine->reset();
    auto again = start_engine(*facility_, shared_, std::nullopt, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "출력 장치를 찾을 수 없어요");
}
