// A microphone whose source delivers nothing (a device that stopped answering) must hold neither the
// window nor the end of the program: with the microphone off no capture stream is opened at all;
// with it on, a device switch, the switch turning it off and SIGTERM all go on after the close's
// bound instead of waiting for the capture thread for ever.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::Process;
using test_support::PulseSandbox;
using test_support::read_text_file;

namespace {

// The longest frame in the frame log after `since_ms` (milliseconds since the program started).
double longest_frame_after(const std::filesystem::path& log, double since_ms) {
    std::istringstream in(read_text_file(log));
    double longest = 0.0;
    for (std::string line; std::getline(in, line);) {
        double at = 0.0, took = 0.0;
        if (std::sscanf(line.c_str(), "frame %lf %lf", &at, &took) == 2 && at > since_ms)
            longest = std::max(longest, took);
    }
    return longest;
}

// Milliseconds since start of the last frame logged.
double last_frame_at(const std::filesystem::path& log) {
    std::istringstream in(read_text_file(log));
    double last = 0.0;
    for (std::string line; std::getline(in, line);) {
        double at = 0.0, took = 0.0;
        if (std::sscanf(line.c_str(), "frame %lf %lf", &at, &took) == 2) last = at;
    }
    return last;
}

class SilentMicrophone : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(box_.error().empty()) << box_.error();
        std::vector<float> song;
        for (int i = 0; i < 48000 * 20; ++i) {
            const float s = 0.2f * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
            song.push_back(s);
            song.push_back(s);
        }
        ASSERT_TRUE(test_support::write_wav(dir_ / "song.wav", song, 2, 48000));
    }
    void TearDown() override { program_.reset(); }

    void start(bool mic_on) {
        std::filesystem::create_directories(dir_ / "config" / "tunevox");
        std::ofstream(dir_ / "config" / "tunevox" / "settings.json")
            << "{\"mic_on\": " << (mic_on ? "true" : "false") << "}\n";
        program_ = std::make_unique<Process>(
            std::vector<std::string>{TUNEVOX_BINARY, (dir_ / "song.wav").string()},
            test_support::sandboxed_program_env(box_, xvfb_.display(), dir_.path(), log()), dir_ / "out.txt",
            dir_ / "err.txt");
        ASSERT_TRUE(test_support::eventually(
            [&] { return test_support::last_logged(log(), "title") == std::optional<std::string>("song"); },
            30s))
            << diagnostics();
    }

    std::string window() {
        std::istringstream ids(test_support::xdotool(xvfb_.display(), {"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }

    // SIGTERM ends the program in order (exit code 0) well within the bound.
    void expect_sigterm_ends_it() {
        program_->signal(SIGTERM);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(program_->wait_for(10s), std::optional<int>(0)) << diagnostics();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    }

    std::filesystem::path log() const { return dir_ / "frames.log"; }
    std::string diagnostics() const {
        return "\nframe log without frames:\n" + test_support::logged_events(log()) + "stderr:\n" +
               read_text_file(dir_ / "err.txt");
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    PulseSandbox box_{dir_ / "pulse", PulseSandbox::Microphone::silent};
    std::unique_ptr<Process> program_;
};

TEST_F(SilentMicrophone, with_the_microphone_off_nothing_is_captured_and_sigterm_ends_the_program) {
    start(false);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(box_.source_outputs(), 0u);  // it used to open the microphone all the same
    expect_sigterm_ends_it();
}

TEST_F(SilentMicrophone, switching_the_device_and_the_microphone_and_sigterm_all_go_on) {
    start(true);
    ASSERT_TRUE(test_support::eventually([&] { return box_.source_outputs() == 1; }, 10s)) << diagnostics();
    const std::string win = window();
    ASSERT_FALSE(win.empty());

    // Another output device: the old engine's microphone close does not come back; the window waits
    // for it only up to the bound, then the new engine plays.
    const auto streams_before = box_.sink_inputs();
    double since = last_frame_at(log());
    // The "출력" combo box, then the sink's name in its list.
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), win, log(), "출력 장치"));
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), win, log(),
                                           std::string("출력 장치: ") + PulseSandbox::SINK_DESCRIPTION));
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto now = box_.sink_inputs();
            return !now.empty() && std::none_of(now.begin(), now.end(), [&](int id) {
                return std::find(streams_before.begin(), streams_before.end(), id) != streams_before.end();
            });
        },
        10s))
        << "the engine did not restart on the new device" << diagnostics();
    // The window draws again afterwards (it used to stop for good).
    ASSERT_TRUE(test_support::eventually([&] { return last_frame_at(log()) > since + 2000.0; }, 10s))
        << diagnostics();
    EXPECT_LT(longest_frame_after(log(), since), 4000.0);

    // The microphone switch off: its close runs apart and no frame waits for it.
    since = last_frame_at(log());
    ASSERT_TRUE(test_support::click_widget(xvfb_.display(), win, log(), "마이크 스위치"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(test_support::eventually([&] { return last_frame_at(log()) > since + 1000.0; }, 10s))
        << diagnostics();
    EXPECT_LT(longest_frame_after(log(), since), 500.0);

    expect_sigterm_ends_it();
}

}  // namespace
