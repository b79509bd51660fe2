#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "main/command_line.h"
#include "main/render_command.h"
#include "main/window.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/version.h"

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the handlers.
    install_stop_signals();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--render") return run_render_command({args.begin() + 1, args.end()});
    int code = 0;
    std::visit(
        [&](auto&& action) {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, command_line::ShowHelp>) {
                std::fputs(command_line::help_text().c_str(), stdout);
            } else if constexpr (std::is_same_v<A, command_line::ShowVersion>) {
                std::printf("tunevox %s\n", TUNEVOX_VERSION);
            } else if constexpr (std::is_same_v<A, command_line::Refused>) {
                std::fprintf(stderr, "%s\n", action.message.c_str());
                code = 2;
            } else {
                code = run_window(WindowOptions{}, std::move(action.args));
            }
        },
        command_line::parse(args));
    // The window is closed and the engine stopped. Job threads still running (a download, a search)
    // are never joined; ending here without exit handlers lets them go with the process instead of
    // racing the libraries' clean-up. Nothing is saved between runs, so nothing is lost.
    // Children still running (a download, a start-up check that hangs) end with the program.
    end_running_children();
    std::fflush(nullptr);
    std::_Exit(code);
}
