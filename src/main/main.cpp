#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/render_command.h"
#include "main/window.h"
#include "platform/stop_signals.h"

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the handlers.
    install_stop_signals();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--render") return run_render_command({args.begin() + 1, args.end()});
    const int code = run_window(WindowOptions{}, std::move(args));
    // The window is closed and the engine stopped. Job threads still running (a download, a search)
    // are never joined; ending here without exit handlers lets them go with the process instead of
    // racing the libraries' clean-up. Nothing is saved between runs, so nothing is lost.
    std::fflush(nullptr);
    std::_Exit(code);
}
