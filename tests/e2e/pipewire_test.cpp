// The real program under Xvfb on a PipeWire session of the test's own: it takes the duplex path by
// itself, an impulse into the microphone node reaches the speaker within one graph cycle of the
// direct link at the default quantum, a second speaker chosen in the "출력" combo gets the sound,
// and when that speaker's node goes away the program falls back to the default one and says so.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>

#include "support/child.h"
#include "support/pipewire_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::GraphProbe;
using test_support::PipewireSandbox;
using test_support::Process;
using test_support::read_text_file;

namespace {

class PipewireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(box_.error().empty()) << box_.error();
        // The probe is a client of the session too: this process points at it.
        for (const auto& [name, value] : box_.env()) setenv(name.c_str(), value.c_str(), 1);
        probe_ = std::make_unique<GraphProbe>(box_);
        ASSERT_TRUE(probe_->linked());
        // The microphone on, its gate open and no echo or music, so the impulse comes out alone.
        std::filesystem::create_directories(dir_ / "config" / "tunevox");
        std::ofstream(dir_ / "config" / "tunevox" / "settings.json")
            << R"({"mic_on": true, "gate_db": -80, "low_cut": false, "echo_level": 0, "bgm_volume": 0})";
    }
    void TearDown() override {
        program_.reset();
        probe_.reset();
    }

    void start_program() {
        // The session's variables, then the test's folders and display (one value per name).
        std::map<std::string, std::string> env;
        for (const auto& [k, v] : box_.env()) env[k] = v;
        env["DISPLAY"] = xvfb_.display();
        env["XDG_DATA_HOME"] = (dir_ / "data").string();
        env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
        env["XDG_STATE_HOME"] = (dir_ / "state").string();
        env["TUNEVOX_FRAME_LOG"] = (dir_ / "frames.log").string();
        env["TUNEVOX_LYRICS_URL"] = env["TUNEVOX_RELEASES_URL"] = env["TUNEVOX_VIDEO_URL"] =
            "http://127.0.0.1:9";
        program_ = std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY},
                                             test_support::EnvList(env.begin(), env.end()), dir_ / "out.txt",
                                             dir_ / "err.txt");
    }

    // Impulses until one comes through (the program starting) or the bound; its latency in samples.
    std::optional<std::int64_t> first_impulse(std::chrono::seconds bound) {
        const auto end = test_support::SteadyClock::now() + bound;
        while (test_support::SteadyClock::now() < end)
            if (const auto latency = probe_->impulse(std::chrono::milliseconds(300))) return latency;
        return std::nullopt;
    }

    std::string window() {
        std::istringstream ids(test_support::xdotool(xvfb_.display(), {"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }

    std::string diagnostics() const {
        return "\nframe log without frames:\n" + test_support::logged_events(dir_ / "frames.log") +
               "stderr:\n" + read_text_file(dir_ / "err.txt");
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    PipewireSandbox box_{dir_ / "pw", false};
    std::unique_ptr<GraphProbe> probe_;
    std::unique_ptr<Process> program_;
};

TEST_F(PipewireTest, microphone_reaches_the_speaker_within_a_cycle_of_the_direct_link) {
    start_program();
    ASSERT_TRUE(first_impulse(40s)) << "no impulse came through" << diagnostics();
    std::this_thread::sleep_for(300ms);  // the gains' fade-in
    std::int64_t worst = 0;
    int arrived = 0;
    for (int i = 0; i < 5; ++i) {
        if (const auto latency = probe_->impulse()) {
            worst = std::max(worst, *latency);
            ++arrived;
        }
    }
    std::printf("worst of %d impulses: %lld samples at quantum %u\n", arrived, (long long)worst,
                probe_->quantum());
    EXPECT_GE(arrived, 3);
    // The direct link takes one cycle; the default asks for 128 frames.
    EXPECT_EQ(probe_->quantum(), 128u);
    EXPECT_LE(worst, 2 * 128);

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_for(10s), std::optional<int>(0)) << diagnostics();
}

TEST_F(PipewireTest, a_chosen_speaker_gets_the_voice_and_its_removal_falls_back_to_the_default) {
    ASSERT_TRUE(box_.add_second_sink());
    start_program();
    ASSERT_TRUE(first_impulse(40s)) << "no impulse came through" << diagnostics();
    const std::string id = window();
    ASSERT_FALSE(id.empty()) << "no window found";

    // "출력" → its third entry: the second speaker, after "시스템 기본" and the first speaker.
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), id, dir_ / "frames.log", "출력 장치"));
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), id, dir_ / "frames.log",
                                           std::string("출력 장치: ") + PipewireSandbox::SECOND_SINK_DESCRIPTION));
    ASSERT_TRUE(
        test_support::eventually([&] { return !probe_->impulse(std::chrono::milliseconds(300)); }, 10s))
        << "the default speaker still hears the voice" << diagnostics();
    const auto links = test_support::run_program({"pw-link", "-l"}, box_.env(), 5s);
    ASSERT_TRUE(links);
    EXPECT_NE(links->second.find(std::string("tunevox:output_FL\n  |-> ") +
                                 PipewireSandbox::SECOND_SINK_NAME + ":playback_FL"),
              std::string::npos)
        << links->second;

    box_.remove_second_sink();
    ASSERT_TRUE(first_impulse(10s)) << "no voice on the default speaker after the removal" << diagnostics();
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return test_support::last_logged(dir_ / "frames.log", "status") ==
                   std::optional<std::string>("출력 장치 연결이 끊겨서 시스템 기본 장치로 바꿨어요");
        },
        5s))
        << diagnostics();

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_for(10s), std::optional<int>(0)) << diagnostics();
}

}  // namespace
