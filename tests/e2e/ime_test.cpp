// Hangul typed through a real input method into the real program: ibus with its Hangul engine, on a
// display, a session bus and a home of the test's own, types 아리랑 into the search box while the
// program draws each syllable as it is composed; Enter then searches (a fake yt-dlp notes what it
// was asked) for the box's text, 아리랑 once, and Backspace takes a syllable back.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"
#include "support/window_driver.h"

using namespace std::chrono_literals;
using test_support::last_logged;
using test_support::Process;
using test_support::read_text_file;

namespace {

std::string find_program(const char* name) {
    const auto r = test_support::run_program({"sh", "-c", std::string("command -v ") + name}, {}, 5s);
    return r && r->first == 0 ? r->second : std::string();
}

}  // namespace

TEST(ImeTyping, ibus_hangul_composes_aririang_enter_searches_it_and_backspace_takes_a_syllable_back) {
    if (find_program("ibus-daemon").empty() || find_program("dbus-daemon").empty())
        GTEST_SKIP() << "ibus or dbus-daemon is not installed";
    test_support::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "home" / ".config");
    std::filesystem::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    std::filesystem::create_directories(dir / "bin");

    // A yt-dlp that is old (so the picker's notice always takes the same room) and notes a search.
    const std::filesystem::path args_file = dir / "ytdlp_args";
    std::ofstream(dir / "bin" / "yt-dlp") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && "
                                             "{ echo 2020.01.01; exit 0; }; done\nprintf '%s\\n' \"$@\" >> '"
                                          << args_file.string() << "'\n";
    std::filesystem::permissions(dir / "bin" / "yt-dlp", std::filesystem::perms::owner_all);

    // The session bus, the input method and its settings: all the test's own.
    const std::string bus = "unix:path=" + (dir / "bus").string();
    Process dbus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {},
                 dir / "dbus.out", dir / "dbus.err");
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(dir / "bus"); }, 10s));
    const test_support::EnvList env = {
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"DISPLAY", xvfb.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"NO_AT_BRIDGE", "1"},
        {"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
    };
    // The Hangul engine starts in Hangul mode (its own default is Latin until the Hangul key).
    const auto set = test_support::run_program(
        {"gsettings", "set", "org.freedesktop.ibus.engine.hangul", "initial-input-mode", "hangul"}, env, 10s);
    ASSERT_TRUE(set && set->first == 0) << "gsettings failed";
    auto ibus = std::make_unique<Process>(std::vector<std::string>{"ibus-daemon", "--xim", "--panel=disable"},
                                          env, dir / "ibus.out", dir / "ibus.err");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto r = test_support::run_program({"ibus", "engine", "hangul"}, env, 5s);
            return r && r->first == 0;
        },
        20s))
        << "ibus did not take the Hangul engine: " << read_text_file(dir / "ibus.err");

    test_support::EnvList program_env = env;
    program_env.insert(program_env.end(), {{"SDL_AUDIODRIVER", "dummy"},
                                           {"TUNEVOX_FRAME_LOG", (dir / "frames.log").string()},
                                           {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
                                           {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
                                           {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"}});
    auto program = std::make_unique<Process>(std::vector<std::string>{TUNEVOX_BINARY}, program_env,
                                             dir / "program.out", dir / "program.err");
    const auto log = dir / "frames.log";
    ASSERT_TRUE(test_support::eventually(
        [&] { return last_logged(log, "tools").value_or("").rfind("checked", 0) == 0; }, 30s))
        << test_support::logged_events(log) << read_text_file(dir / "program.err");
    const auto xdotool = [&](std::vector<std::string> args) {
        return test_support::xdotool(xvfb.display(), args);
    };
    std::string window = xdotool({"search", "--class", "tunevox"});
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    xdotool({"windowfocus", window});

    // The search box, then 아리랑 on the two-set layout: ㅇㅏ ㄹㅣ ㄹㅏㅇ.
    xdotool({"mousemove", "--window", window, "150", "154", "click", "1"});
    std::this_thread::sleep_for(300ms);
    for (const char* key : {"d", "k", "f", "l", "f", "k", "d"}) {
        xdotool({"key", key});
        std::this_thread::sleep_for(120ms);
    }
    // The last syllable is still being composed: shown at the caret, not in the text yet.
    EXPECT_TRUE(test_support::eventually([&] { return last_logged(log, "composition") == "랑"; }, 5s))
        << test_support::logged_events(log);
    EXPECT_EQ(last_logged(log, "search_text"), std::optional<std::string>("아리"));
    // Enter: the engine commits the syllable and keeps the key for itself (its default), and the
    // search still starts, with the whole word.
    xdotool({"key", "Return"});
    EXPECT_TRUE(test_support::eventually(
        [&] { return read_text_file(args_file).find("ytsearch15:아리랑 inst\n") != std::string::npos; }, 10s))
        << "yt-dlp was asked: " << read_text_file(args_file) << test_support::logged_events(log);
    EXPECT_EQ(last_logged(log, "search_text"), std::optional<std::string>("아리랑")) << "each syllable once";
    // Back in the box, Backspace after the commit takes one syllable back.
    xdotool({"mousemove", "--window", window, "150", "154", "click", "1"});
    std::this_thread::sleep_for(300ms);
    xdotool({"key", "End", "BackSpace"});
    EXPECT_TRUE(test_support::eventually([&] { return last_logged(log, "search_text") == "아리"; }, 5s))
        << test_support::logged_events(log);

    program->signal(SIGTERM);
    EXPECT_TRUE(program->wait_for(20s).has_value());
    // ibus stops its engine and helpers itself when asked; the daemon and the bus go by PID.
    test_support::run_program({"ibus", "exit"}, env, 5s);
    ibus->wait_for(5s);
}
