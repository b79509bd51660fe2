// Ending a running child on request: the child and what it started go, and the call returns at
// once even though a grandchild still held the output pipes.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

bool process_gone(pid_t pid) {
    // The grandchild is reaped by whoever adopted it, which may take a moment.
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProcessStop, ends_the_child_and_its_children_when_asked) {
    // The grandchild inherits the pipes: without killing the whole group the read would wait the
    // full 30 seconds for end of file.
    ProcessRequest request{"sh", {"-c", "sleep 30 & echo $!; echo ready; wait"}, {}, {}};
    std::vector<std::string> lines;
    request.on_stdout_line = [&](const std::string& line) { lines.push_back(line); };
    request.should_stop = [&] { return lines.size() >= 2; };
    const auto started = std::chrono::steady_clock::now();
    auto result = run_process(request);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(result->exit_code, 128 + SIGKILL);
    EXPECT_LT(waited, std::chrono::seconds(10));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(lines[0]))));
}

TEST(ProcessStop, a_child_that_ends_by_itself_is_not_marked_stopped) {
    ProcessRequest request{"sh", {"-c", "echo done"}, {}, {}};
    request.should_stop = [] { return false; };
    auto result = run_process(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->stopped);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->out, "done\n");
}

}  // namespace
