// The real program under Xvfb and a PulseAudio daemon of the test's own, with the microphone
// unplugged and plugged back in (the pipe source's module unloaded and loaded again): the window
// says what happened each time, and the voice comes back through the speaker once the microphone
// is back, without a restart or a new choice.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::MonitorRecorder;
using test_support::Process;
using test_support::PulseSandbox;

namespace {

constexpr double RATE_HZ = PulseSandbox::RATE_HZ;
constexpr double TONE_HZ = 1000.0;
constexpr float TONE_AMPLITUDE = 0.3f;
constexpr std::size_t WINDOW = 9600;  // 0.2 s

// Amplitude of the component at TONE_HZ over the last WINDOW samples recorded (Hann window).
double tone_level(const MonitorRecorder& recorder) {
    const std::vector<float> x = recorder.last(WINDOW);
    if (x.size() < WINDOW) return 0.0;
    const double w = 2.0 * std::numbers::pi * TONE_HZ / RATE_HZ;
    double re = 0.0, im = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(x.size()));
        re += h * x[i] * std::cos(w * double(i));
        im -= h * x[i] * std::sin(w * double(i));
        sum += h;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

}  // namespace

TEST(MicDevice, an_unplugged_microphone_is_shown_and_taken_again_when_plugged_back_in) {
    test_support::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    PulseSandbox box(dir / "pulse");
    ASSERT_TRUE(box.error().empty()) << box.error();
    box.set_signal([](std::uint64_t n) {
        return TONE_AMPLITUDE * float(std::sin(2.0 * std::numbers::pi * TONE_HZ * double(n) / RATE_HZ));
    });
    MonitorRecorder recorder(box);
    ASSERT_TRUE(recorder.wait_until_recording()) << "parec records nothing";

    // The test microphone chosen by name and switched on, gate off, no echo, as kept from an earlier run.
    std::filesystem::create_directories(dir / "config" / "tunevox");
    std::ofstream(dir / "config" / "tunevox" / "settings.json")
        << R"({"version": 1, "input_device": ")" << PulseSandbox::SOURCE_DESCRIPTION
        << R"(", "mic_on": true, "gate_db": -80, "echo_level": 0})";
    const auto log = dir / "frames.log";
    auto program =
        std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY},
                                  test_support::sandboxed_program_env(box, xvfb.display(), dir.path(), log),
                                  dir / "out.txt", dir / "err.txt");
    auto diagnostics = [&] {
        return "\nframe log without frames:\n" + test_support::logged_events(log) + "stderr:\n" +
               test_support::read_text_file(dir / "err.txt");
    };
    auto status = [&] { return test_support::last_logged(log, "status").value_or(""); };
    auto screenshot = [&](const std::string& name) {
        // Kept for a person to look at when TUNEVOX_TEST_SCREENSHOTS names a folder.
        const char* keep = std::getenv("TUNEVOX_TEST_SCREENSHOTS");
        const auto path = (keep && *keep ? std::filesystem::path(keep) : dir.path()) / name;
        const auto shot = test_support::run_program({"import", "-window", "root", path.string()},
                                                    {{"DISPLAY", xvfb.display()}}, 30s);
        EXPECT_TRUE(shot && shot->first == 0) << "no screenshot";
    };

    // 1. The voice is heard through the speaker: the tone at about its level (voice 100 %).
    ASSERT_TRUE(test_support::eventually([&] { return tone_level(recorder) > 0.7 * TONE_AMPLITUDE; }, 40s))
        << "the microphone is not heard" << diagnostics();
    EXPECT_EQ(status(), "");

    // 2. Unplugged: the window says so. The daemon has no other microphone (SDL does not offer the
    //    speaker's monitor as one), so the song would go on without voice.
    ASSERT_TRUE(box.unplug_microphone());
    ASSERT_TRUE(test_support::eventually(
        [&] { return status() == "마이크 연결이 끊겼어요: 마이크 없이 계속해요"; }, 20s))
        << "status: " << status() << diagnostics();
    std::this_thread::sleep_for(1s);  // a few frames with the new status
    screenshot("mic-unplugged.png");
    EXPECT_LT(tone_level(recorder), 0.05 * TONE_AMPLITUDE) << "the unplugged microphone is still heard";

    // 3. Plugged in again: taken back by itself, said so, and the voice is heard again.
    ASSERT_TRUE(box.replug_microphone());
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return status() == std::string("마이크가 다시 연결됐어요: ") + PulseSandbox::SOURCE_DESCRIPTION;
        },
        20s))
        << "status: " << status() << diagnostics();
    EXPECT_TRUE(test_support::eventually([&] { return tone_level(recorder) > 0.7 * TONE_AMPLITUDE; }, 20s))
        << "the microphone is not heard again" << diagnostics();
    screenshot("mic-replugged.png");

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for(20s), std::optional<int>(0)) << diagnostics();
}

// "지연 확인" with the speaker heard by the microphone LOOP_MS late (the sink's monitor, as parec
// records it, fed back into the pipe source that late): the round trip shown is that delay plus the
// program's own way out and back in. Without the loop the microphone hears nothing, and says so.
TEST(MicDevice, the_latency_check_measures_the_way_from_speaker_to_microphone) {
    constexpr int LOOP_MS = 150;
    // What the program adds: the output buffer and the sink (about 13 ms), the pipe source and the
    // capture buffer (about 10 ms), and scheduling on a loaded machine.
    constexpr int OWN_WAY_MAX_MS = 80;
    test_support::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    PulseSandbox box(dir / "pulse");
    ASSERT_TRUE(box.error().empty()) << box.error();
    MonitorRecorder recorder(box);
    ASSERT_TRUE(recorder.wait_until_recording()) << "parec records nothing";
    // The feeder asks for one 1 ms chunk at a time: the chunk starts at the monitor's sample
    // rendered LOOP_MS ago and goes on from there.
    std::vector<float> chunk;
    std::uint64_t chunk_start = 0;
    auto loop = [&](std::uint64_t n) {
        if (chunk.empty() || n < chunk_start || n >= chunk_start + chunk.size()) {
            const std::size_t k =
                recorder.index_at(test_support::SteadyClock::now() - std::chrono::milliseconds(LOOP_MS));
            chunk = recorder.samples(k, k + 48);
            chunk.resize(48, 0.0f);
            chunk_start = n;
        }
        return chunk[n - chunk_start];
    };
    box.set_signal(loop);

    const auto log = dir / "frames.log";
    Process program({TUNEVOX_BINARY},
                    test_support::sandboxed_program_env(box, xvfb.display(), dir.path(), log),
                    dir / "out.txt", dir / "err.txt");
    auto diagnostics = [&] {
        return "\nframe log without frames:\n" + test_support::logged_events(log) + "stderr:\n" +
               test_support::read_text_file(dir / "err.txt");
    };
    auto shown = [&] { return test_support::last_logged(log, "latency_check").value_or(""); };
    ASSERT_TRUE(
        test_support::eventually([&] { return test_support::last_logged(log, "tools").has_value(); }, 30s))
        << diagnostics();
    const std::string window = [&] {
        std::istringstream ids(test_support::xdotool(xvfb.display(), {"search", "--class", "tunevox"}));
        std::string id;
        std::getline(ids, id);
        return id;
    }();
    ASSERT_FALSE(window.empty()) << "no window found";

    auto check = [&] {
        EXPECT_TRUE(test_support::click_widget(xvfb.display(), window, log, "지연 확인"));
        EXPECT_TRUE(test_support::eventually([&] { return shown() != "" && shown() != "확인 중…"; }, 10s))
            << diagnostics();
        return shown();
    };
    const std::string heard = check();
    int ms = -1;
    ASSERT_EQ(std::sscanf(heard.c_str(), "마이크까지 %d ms", &ms), 1) << heard << diagnostics();
    std::printf("지연 확인 with a %d ms loop: %s\n", LOOP_MS, heard.c_str());
    EXPECT_GE(ms, LOOP_MS);
    EXPECT_LE(ms, LOOP_MS + OWN_WAY_MAX_MS);
    if (const char* keep = std::getenv("TUNEVOX_TEST_SCREENSHOTS"); keep && *keep)
        test_support::run_program(
            {"import", "-window", "root", (std::filesystem::path(keep) / "latency-check.png").string()},
            {{"DISPLAY", xvfb.display()}}, 30s);

    // Headphones: the microphone hears nothing of the speaker.
    box.set_signal([](std::uint64_t) { return 0.0f; });
    EXPECT_EQ(check(), "마이크에서 소리를 찾지 못했어요") << diagnostics();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(20s), std::optional<int>(0)) << diagnostics();
}
