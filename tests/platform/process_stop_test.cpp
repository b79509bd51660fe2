// Ending a running child on request: the child and what it started go, and the call returns at
// once even though a grandchild still held the output pipes.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(ProcessStop, a_time_limit_ends_the_child_and_what_it_started) {
    ProcessRequest request{"sh", {"-c", "sleep 30 & echo $!; wait"}, {}, {}};
    std::vector<std::string> lines;
    request.on_stdout_line = [&](const std::string& line) { lines.push_back(line); };
    request.time_limit = std::chrono::milliseconds(300);
    auto result = run_process(request);  // used to wait the full 30 seconds
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->stopped);
    EXPECT_EQ(result->exit_code, 128 + SIGKILL);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(lines[0]))));
}

// The program's end: every child still running goes with it, whichever thread waits for it.
TEST(ProcessStop, ending_the_running_children_ends_every_one) {
    std::vector<std::thread> waiting;
    std::vector<int> codes(2, -2);
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back([&codes, i] {
            ProcessRequest request{"sleep", {"30"}, {}, {}};
            if (i == 1) request.should_stop = [] { return false; };  // one with a group of its own
            auto result = run_process(request);
            codes[i] = result ? result->exit_code : -1;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both started
    end_running_children();
    for (auto& thread : waiting) thread.join();
    EXPECT_EQ(codes, (std::vector<int>{128 + SIGKILL, 128 + SIGKILL}));
    end_running_children();  // none left: nothing happens
}

}  // namespace
