#pragma once
// The program's command line outside --render: --help, --version, and the song files to open. Pure
// parsing, so the rules are tested without starting anything.

#include <string>
#include <variant>
#include <vector>

namespace command_line {

struct ShowHelp {};
struct ShowVersion {};
// Start the window with these arguments (song paths, in order).
struct OpenWindow {
    std::vector<std::string> args;
};
// One line for stderr; the program ends with exit code 2.
struct Refused {
    std::string message;
};

using Action = std::variant<ShowHelp, ShowVersion, OpenWindow, Refused>;

// args are the arguments after the program name, without a leading "--render" (that command parses
// its own). An argument that starts with "-" and is not an option we know is refused, so a typo is
// not taken for a song; "--" ends the options, so a song whose name starts with "-" can still be
// given.
Action parse(const std::vector<std::string>& args);

// The --help text, Korean and English, ending with a newline.
std::string help_text();

}  // namespace command_line
