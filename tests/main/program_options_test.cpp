// The built program's answers to --version, --help and an unknown option, as a shell sees them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>

#include "platform/version.h"

namespace {

struct ProgramRun {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};

ProgramRun run_tunevox(const std::string& args) {
    ProgramRun run;
    const std::string command = "'" TUNEVOX_BINARY "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ProgramOptions, version_help_and_unknown_options_answer_without_a_window) {
    // No display is given: none of these may need one.
    const ProgramRun version = run_tunevox("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, std::string("tunevox ") + TUNEVOX_VERSION + "\n");

    const ProgramRun help = run_tunevox("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("--render"), std::string::npos);

    const ProgramRun unknown = run_tunevox("--no-such-option");
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.output.find("--no-such-option"), std::string::npos);
    EXPECT_EQ(unknown.output.find('\n'), unknown.output.size() - 1) << "one line";
}

}  // namespace
