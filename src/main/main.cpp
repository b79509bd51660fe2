#include <string>
#include <vector>

#include "main/render_command.h"
#include "main/window.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--render") return run_render_command({args.begin() + 1, args.end()});
    return run_window(WindowOptions{}, std::move(args));
}
