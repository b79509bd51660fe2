#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/wav_writer.h"

namespace {

namespace fs = std::filesystem;

ProcessResult run_ok(const ProcessRequest& request) {
    auto result = run_process(request);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : ProcessResult{};
}

ProcessRequest sh(const std::string& script, std::vector<std::string> extra_args = {}) {
    ProcessRequest request{"sh", {"-c", script, "sh"}, {}, {}};
    request.args.insert(request.args.end(), extra_args.begin(), extra_args.end());
    return request;
}

size_t open_fd_count() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(Process, arguments_reach_the_child_unchanged) {
    const std::vector<std::string> args = {
        "two words", "it's \"quoted\"", "$HOME",    "a; rm -rf /tmp/nothing", "노래방 🎤",
        "",          "back\\slash *",   "--version"};
    // printf repeats its format for every argument, so each one comes back NUL-terminated.
    ProcessRequest request{"printf", {"%s\\0"}, {}, {}};
    request.args.insert(request.args.end(), args.begin(), args.end());
    const ProcessResult result = run_ok(request);
    std::string expected;
    for (const auto& arg : args) expected += arg + '\0';
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Process, captures_megabytes_on_both_streams_without_deadlock) {
    // tee writes every chunk to stdout and then to stderr, so a reader that drained only one pipe
    // until end of file would leave the child blocked on the other one.
    constexpr size_t BYTES = 4'000'000;
    std::vector<std::string> lines;
    ProcessRequest request = sh("yes abcdefgh | head -c " + std::to_string(BYTES) + " | tee /dev/stderr");
    request.on_stdout_line = [&](const std::string& line) { lines.push_back(line); };
    const ProcessResult result = run_ok(request);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), BYTES);
    EXPECT_EQ(result.err, result.out);
    // "abcdefgh\n" is 9 bytes; the last line is cut short and has no line break.
    ASSERT_EQ(lines.size(), BYTES / 9 + 1);
    EXPECT_EQ(lines.front(), "abcdefgh");
    EXPECT_EQ(lines.back(), std::string("abcdefgh").substr(0, BYTES % 9));
}

TEST(Process, delivers_stdout_lines_while_the_child_runs) {
    // The child prints its second line only after the callback has seen the first one (bounded
    // at about 5 s, after which it reports that it waited in vain).
    test_support::TempDir dir;
    const fs::path flag = dir / "seen-first";
    std::vector<std::string> lines;
    ProcessRequest request =
        sh("printf 'first\\r\\n'; i=0; while [ ! -e \"$1\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); "
           "done; "
           "if [ -e \"$1\" ]; then echo second; else echo waited-in-vain; fi",
           {flag.string()});
    request.on_stdout_line = [&](const std::string& line) {
        lines.push_back(line);
        if (line == "first") std::ofstream(flag) << "";
    };
    const ProcessResult result = run_ok(request);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(result.out, "first\r\nsecond\n");
}

TEST(Process, reports_why_a_program_cannot_start) {
    test_support::TempDir dir;
    const fs::path not_executable = dir / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"tunevox-no-such-program", ENOENT},
        {(dir / "missing").string(), ENOENT},
        {not_executable.string(), EACCES},
    };
    const size_t fds_before = open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto result = run_process(ProcessRequest{c.program, {"--version"}, {}, {}});
        ASSERT_FALSE(result.has_value()) << "exit code " << result->exit_code;
        EXPECT_EQ(result.error(), std::strerror(c.error));
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// A bare name is looked up on PATH without its empty and relative entries, which would otherwise
// run a program of that name from the current folder.
TEST(Process, empty_and_relative_search_path_entries_are_skipped) {
    test_support::TempDir dir;
    const auto probe = [](const fs::path& folder, const std::string& says) {
        fs::create_directories(folder);
        std::ofstream(folder / "tunevox-path-probe") << "#!/bin/sh\necho " << says << "\n";
        fs::permissions(folder / "tunevox-path-probe", fs::perms::owner_all);
    };
    probe(dir.path(), "current");
    probe(dir / "bin", "relative");
    probe(dir / "abs", "absolute");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    struct Case {
        std::string path;
        std::optional<std::string> out;  // nothing: not found
    };
    const std::string abs = (dir / "abs").string();
    std::string leading_empty(":"), relative_first("bin:.:");
    leading_empty.append(abs);
    relative_first.append(abs).append(":");
    const Case cases[] = {
        {leading_empty, "absolute\n"},
        {relative_first, "absolute\n"},
        {":bin:.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ::setenv("PATH", c.path.c_str(), 1);
        auto result = run_process(ProcessRequest{"tunevox-path-probe", {}, {}, {}});
        if (c.out) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->out, *c.out);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), std::strerror(ENOENT));
        }
    }
    ::setenv("PATH", saved.c_str(), 1);
    fs::current_path(before);
}

TEST(Process, reports_exit_codes_and_signals_as_128_plus_number) {
    struct Case {
        std::string script;
        int exit_code;
    };
    const Case cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"echo oops >&2; exit 255", 255}, {"kill -TERM $$", 128 + 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run_ok(sh(c.script)).exit_code, c.exit_code);
    }
}

TEST(Process, child_gets_empty_stdin_and_only_three_descriptors) {
    // A descriptor this process holds without close-on-exec must not reach the child either.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const size_t fds_before = open_fd_count();
    // cat would wait forever on an inherited terminal; /dev/null ends it at once.
    EXPECT_EQ(run_ok(sh("cat; echo done")).out, "done\n");
    // ls lists its own descriptors: 0, 1, 2 and 3, the directory it is reading.
    EXPECT_EQ(run_ok(ProcessRequest{"ls", {"/proc/self/fd"}, {}, {}}).out, "0\n1\n2\n3\n");
    EXPECT_EQ(open_fd_count(), fds_before);
    ::close(leaky);
}

TEST(Process, extra_environment_adds_and_replaces) {
    ::setenv("TUNEVOX_TEST_KEPT", "kept value", 1);
    ::setenv("TUNEVOX_TEST_REPLACED", "old", 1);
    ProcessRequest request = sh("env | grep '^TUNEVOX_TEST_' | sort");
    request.extra_env = {{"TUNEVOX_TEST_REPLACED", "new"}, {"TUNEVOX_TEST_ADDED", "값 with spaces"}};
    const ProcessResult result = run_ok(request);
    EXPECT_EQ(result.out,
              "TUNEVOX_TEST_ADDED=값 with spaces\nTUNEVOX_TEST_KEPT=kept value\nTUNEVOX_TEST_REPLACED=new\n");
    ::unsetenv("TUNEVOX_TEST_KEPT");
    ::unsetenv("TUNEVOX_TEST_REPLACED");
}

TEST(Process, output_past_the_capture_limit_keeps_the_head_of_stdout_and_the_tail_of_stderr) {
    // 20 MB without a line break on each stream, then one short line: stdout keeps its first 16 MB,
    // stderr its last 16 MB (which hold the closing line a program's failure is read from), and
    // the line callback still sees every line, the long one cut at the limit.
    constexpr size_t LIMIT = PROCESS_MAX_CAPTURE_BYTES;
    std::vector<size_t> line_sizes;
    std::string last_line;
    ProcessRequest request =
        sh("head -c 20000000 /dev/zero | tr '\\0' a; echo; echo end; "
           "head -c 20000000 /dev/zero | tr '\\0' b >&2; echo 'closing words' >&2");
    request.on_stdout_line = [&](const std::string& line) {
        line_sizes.push_back(line.size());
        last_line = line;
    };
    const ProcessResult result = run_ok(request);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.out.size(), LIMIT);
    EXPECT_TRUE(result.out_cut);
    EXPECT_EQ(result.out.find_first_not_of('a'), std::string::npos);
    ASSERT_EQ(result.err.size(), LIMIT);
    EXPECT_TRUE(result.err_cut);
    EXPECT_EQ(result.err.substr(LIMIT - 14), "closing words\n");
    EXPECT_EQ(result.err.find_first_not_of('b'), LIMIT - 14);
    EXPECT_EQ(line_sizes, (std::vector<size_t>{LIMIT, 3}));
    EXPECT_EQ(last_line, "end");

    const ProcessResult small = run_ok(sh("echo out; echo err >&2"));
    EXPECT_FALSE(small.out_cut || small.err_cut);
}

TEST(Process, a_grandchild_holding_the_pipes_does_not_hold_the_run) {
    // The child leaves a background process behind that inherited both pipes and may write into
    // them after the child has exited; the run ends with the child all the same.
    struct Case {
        const char* script;
        const char* out;  // nullptr: not compared
        int exit_code;
    };
    const Case cases[] = {
        {"sleep 30 & echo child done", "child done\n", 0},
        {"(sleep 1; echo late; sleep 30) & echo child done; exit 4", "child done\n", 4},
        {"(while :; do echo grandchild; done) & sleep 0.2; exit 0", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = run_ok(sh(c.script));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Far below the grandchild's 30 s: the run did not wait for it.
        EXPECT_LT(seconds, 10.0);
        EXPECT_EQ(result.exit_code, c.exit_code);
        if (c.out != nullptr) EXPECT_EQ(result.out, c.out);
    }
}

}  // namespace
