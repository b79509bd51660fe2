#pragma once
// Driving the real program's window in whole-program tests: xdotool on the test's own X display,
// clicks in the right column, and the frame log the program writes (TUNEVOX_FRAME_LOG).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/pulse_sandbox.h"

namespace test_support {

// The program's environment in a whole-program test: the sound sandbox's, the test's display, data,
// config and state folders of its own under dir, the frame log, and every network host a closed
// local port, so no public host is ever contacted from a test.
inline EnvList sandboxed_program_env(const PulseSandbox& box, const std::string& display,
                                     const std::filesystem::path& dir,
                                     const std::filesystem::path& frame_log) {
    EnvList env = box.env();
    env.insert(env.end(), {
                              {"DISPLAY", display},
                              {"XDG_DATA_HOME", (dir / "data").string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"XDG_STATE_HOME", (dir / "state").string()},
                              {"TUNEVOX_FRAME_LOG", frame_log.string()},
                              {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
                              {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
                              {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"},
                          });
    return env;
}

// For a test whose microphone does not hear the speaker (as with headphones): the program starts
// with "반주 울림 제거" off, as such a user would leave it. dir is the one given to
// sandboxed_program_env.
inline void keep_echo_canceller_off(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "config" / "tunevox");
    std::ofstream(dir / "config" / "tunevox" / "settings.json")
        << "{\"version\": 1, \"echo_cancel\": false}\n";
}

// xdotool on display; returns its output.
inline std::string xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto r = run_program(args, {{"DISPLAY", display}}, std::chrono::seconds(10));
    EXPECT_TRUE(r && r->first == 0) << "xdotool failed";
    return r ? r->second : std::string();
}

// Clicks at (x from the window's right edge, y from its top): the right column (350 wide) has
// content of a fixed height from the window's top, whatever the window's size.
inline void click_right_column(const std::string& display, const std::string& window, int x_in_column,
                               int y) {
    std::istringstream geometry(xdotool(display, {"getwindowgeometry", "--shell", window}));
    int width = 0;
    for (std::string line; std::getline(geometry, line);)
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    ASSERT_GT(width, 350);
    xdotool(display, {"mousemove", "--window", window, std::to_string(width - 350 + x_in_column),
                      std::to_string(y), "click", "1"});
}

// The text of the frame log's latest "<what>\t<ms>\t<text>" line, or nothing.
inline std::optional<std::string> last_logged(const std::filesystem::path& log, const std::string& what) {
    std::istringstream in(read_text_file(log));
    std::optional<std::string> last;
    for (std::string line; std::getline(in, line);) {
        const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos || line.substr(0, a) != what) continue;
        last = line.substr(b + 1);
    }
    return last;
}

// Clicks the control the program noted as name ("at <name>" lines of the frame log: where it drew
// it last), waiting up to bound for it to be drawn and to stay put for a moment (a list that has
// just opened may still move). False when it never was.
inline bool click_widget(const std::string& display, const std::string& window, const std::filesystem::path& log,
                         const std::string& name,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    std::optional<std::string> place;
    const auto until = SteadyClock::now() + bound;
    for (;;) {
        place = last_logged(log, "at " + name);
        if (place) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (last_logged(log, "at " + name) == place) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (SteadyClock::now() >= until) break;
    }
    if (!place) return false;
    std::istringstream xy(*place);
    int x = 0, y = 0;
    if (!(xy >> x >> y)) return false;
    xdotool(display, {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    return true;
}

// The frame log without its per-frame lines: what happened, for a failure's message.
inline std::string logged_events(const std::filesystem::path& log) {
    std::istringstream in(read_text_file(log));
    std::string events;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("frame ", 0) != 0) events += line + "\n";
    return events;
}

}  // namespace test_support
