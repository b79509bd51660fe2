// Reading the outside programs' versions, and the start-up look for yt-dlp and a JavaScript runtime.

#include "ytdlp/tool_check.h"

#include <gtest/gtest.h>

#include "support/wav_writer.h"
#include "ytdlp/contract.h"
#include "ytdlp/fake_ytdlp.h"

#include <signal.h>

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::ScopedEnv;

// Builds a calendar day so the cases below read as dates.
constexpr chr::sys_days day(int y, unsigned m, unsigned d) {
    return chr::sys_days(chr::year{y} / m / d);
}

TEST(ToolVersions, reads_yt_dlp_deno_and_node_versions) {
    struct Case {
        std::string output;
        std::optional<chr::sys_days> ytdlp;
        std::optional<ProgramVersion> deno;
        std::optional<ProgramVersion> node;
    };
    // Every output goes through all three parsers, and each accepts only its own form: yt-dlp
    // wants YYYY.MM.DD with two-digit month and day, optionally a nightly's extra part, whitespace
    // trimmed and a real date; deno wants "deno X.Y[.Z]", a missing patch read as 0; node wants a
    // leading "v".
    const Case cases[] = {
        {"2023.03.04\n", day(2023, 3, 4), {}, {}},
        {"2025.11.12.232930\n", day(2025, 11, 12), {}, {}},  // a nightly build
        {"  2025.01.02\r\n", day(2025, 1, 2), {}, {}},
        {"2025.02.30\n", {}, {}, {}},  // no such day
        {"2025.1.2\n", {}, {}, {}},
        {"20250102\n", {}, {}, {}},
        {"2025.01.02x\n", {}, {}, {}},
        {"", {}, {}, {}},
        {"deno 2.3.1 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.5\ntypescript 5.8.3\n",
         {},
         ProgramVersion{2, 3, 1},
         {}},
        {"deno 1.46.3 (stable, release, x86_64-unknown-linux-gnu)\n", {}, ProgramVersion{1, 46, 3}, {}},
        {"deno 2.10\n", {}, ProgramVersion{2, 10, 0}, {}},
        {"deno x\n", {}, {}, {}},
        {"v22.11.0\n", {}, {}, ProgramVersion{22, 11, 0}},
        {"v18.19.0\n", {}, {}, ProgramVersion{18, 19, 0}},
        {"22.11.0\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_ytdlp_version(c.output), c.ytdlp);
        EXPECT_EQ(parse_deno_version(c.output), c.deno);
        EXPECT_EQ(parse_node_version(c.output), c.node);
    }
    // Both minimums lie above these, so a deno up to 2.2.99 and a node up to 21.99 are refused.
    EXPECT_LT((ProgramVersion{2, 2, 99}), MIN_DENO_VERSION);
    EXPECT_LT((ProgramVersion{21, 99, 0}), MIN_NODE_VERSION);
}

TEST(ToolVersions, yt_dlp_state_by_age_and_the_runtime_option) {
    // A fixed day makes ages exact: 2026.10.17 is 60 days before it and still fresh, 2026.10.16 is
    // 61 and stale. Output that ran but cannot be read is stale; no output at all is broken.
    const chr::sys_days today = day(2026, 12, 16);
    struct Case {
        std::optional<std::string> output;
        YtdlpState state;
    };
    const Case cases[] = {
        {"2026.12.01\n", YtdlpState::fresh}, {"2026.10.17\n", YtdlpState::fresh},  // 60 days: still fresh
        {"2026.10.16\n", YtdlpState::stale},                                       // 61 days
        {"2023.03.04\n", YtdlpState::stale}, {"something else\n", YtdlpState::stale},
        {std::nullopt, YtdlpState::broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.value_or("did not run"));
        EXPECT_EQ(ytdlp_state_of(c.output, today), c.state);
    }
    // The runtimes option is taken from version 2025.11.12 on; earlier and empty versions return
    // false.
    EXPECT_FALSE(ytdlp_takes_js_runtimes("2023.03.04"));
    EXPECT_FALSE(ytdlp_takes_js_runtimes("2025.11.11"));
    EXPECT_TRUE(ytdlp_takes_js_runtimes("2025.11.12"));
    EXPECT_FALSE(ytdlp_takes_js_runtimes(""));
}

// A data folder and a PATH of the test's own.
class CheckTools : public ::testing::Test {
  protected:
    // Declared first, so the folder exists before the two settings below take paths from it.
    test_support::TempDir dir;
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    // PATH holds only the test's folder, so only the scripts the tests write there can be found by
    // name.
    ScopedEnv path{"PATH", (dir / "path").string()};
    fs::path data = dir / "data" / "tunevox";
};

TEST_F(CheckTools, finds_yt_dlp_with_its_state_and_the_first_usable_runtime) {
    fs::create_directories(data);
    struct Case {
        std::string name;
        std::optional<std::string> own_deno;   // --version output of a deno in the data folder
        std::optional<std::string> path_deno;  // ... of a deno on PATH
        std::optional<std::string> path_node;
        std::optional<JsRuntime> found;
    };
    const std::string new_deno = "deno 2.5.0 (stable, release, x86_64-unknown-linux-gnu)";
    const std::string old_deno = "deno 2.2.0 (stable, release, x86_64-unknown-linux-gnu)";
    // Runtimes are tried as deno in the data folder, deno on PATH, then node on PATH, and the
    // first that is new enough wins; deno 2.2.0 is skipped in both places, and node 20 alone
    // leaves none.
    const Case cases[] = {
        {"our own deno first", new_deno, new_deno, "v22.1.0", JsRuntime{"deno", data / "deno"}},
        {"an old deno is skipped", old_deno, old_deno, "v22.1.0", JsRuntime{"node", dir / "path" / "node"}},
        {"node 20 is too old", std::nullopt, std::nullopt, "v20.20.2", std::nullopt},
        {"deno on the search path", std::nullopt, new_deno, std::nullopt,
         JsRuntime{"deno", dir / "path" / "deno"}},
    };
    FakeYtdlp ytdlp(dir / "path", "echo 2023.03.04");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case removes the previous script and writes one only when output is given, so
        // earlier cases leave nothing behind.
        const auto place = [](const fs::path& folder, const char* name,
                              const std::optional<std::string>& out) {
            fs::remove(folder / name);
            if (out) FakeYtdlp(folder, "echo '" + *out + "'", name);
        };
        place(data, "deno", c.own_deno);
        place(dir / "path", "deno", c.path_deno);
        place(dir / "path", "node", c.path_node);
        const ToolCheck check = check_tools();
        // A yt-dlp found on PATH is reported by its bare name, and 2023.03.04 is far more than 60
        // days old, hence stale.
        EXPECT_EQ(check.ytdlp_path, fs::path("yt-dlp"));
        EXPECT_EQ(check.ytdlp_state, YtdlpState::stale);
        EXPECT_EQ(check.ytdlp_version, "2023.03.04");
        EXPECT_EQ(check.js_runtime, c.found);
    }
}

TEST_F(CheckTools, a_yt_dlp_that_does_not_run_is_broken_and_none_is_missing) {
    // With nothing in the data folder or on PATH the state is missing; a file there that cannot
    // run is broken with an empty version, reported by its full path.
    EXPECT_EQ(check_tools().ytdlp_state, YtdlpState::missing);
    fs::create_directories(data);
    ytdlp_test::write_file(data / "yt-dlp", "damaged");
    fs::permissions(data / "yt-dlp", fs::perms::owner_all);
    const ToolCheck check = check_tools();
    EXPECT_EQ(check.ytdlp_path, data / "yt-dlp");
    EXPECT_EQ(check.ytdlp_state, YtdlpState::broken);
    EXPECT_EQ(check.ytdlp_version, "");
}

// A yt-dlp whose "--version" never ends: the check still reports (broken), and the child is gone.
TEST_F(CheckTools, a_version_run_that_hangs_ends_at_the_time_limit) {
    fs::create_directories(data);
    // exec keeps the shell's pid, so the recorded pid is the sleeping process itself.
    FakeYtdlp own(data, "echo $$ > '" + (dir / "pid").string() + "'\nexec /bin/sleep 30");
    // The limit is set through a free function, so it is put back to 20 s for the tests that
    // follow.
    set_version_check_time_limit(std::chrono::milliseconds(300));
    const ToolCheck check = check_tools();  // used to wait for good ("yt-dlp 찾는 중…" all session)
    set_version_check_time_limit(std::chrono::seconds(20));
    EXPECT_EQ(check.ytdlp_path, data / "yt-dlp");
    EXPECT_EQ(check.ytdlp_state, YtdlpState::broken);
    const pid_t pid = std::stoi(ytdlp_test::read_file(dir / "pid"));
    // Signal 0 only checks existence; an unreaped child would still answer, so a failure shows it
    // was ended and waited for.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(CheckTools, yt_dlp_on_the_search_path_runs_once) {
    // yt-dlp is a Python program that takes a second or more to start on a busy machine.
    FakeYtdlp ytdlp(dir / "path", "echo 2026.12.01");
    const ToolCheck check = check_tools();
    EXPECT_EQ(check.ytdlp_path, fs::path("yt-dlp"));
    EXPECT_EQ(check.ytdlp_version, "2026.12.01");
    // State and version both come from the single "--version" run, so it happens exactly once.
    EXPECT_EQ(ytdlp.runs(), 1);
    EXPECT_EQ(ytdlp.args(), (std::vector<std::string>{"--ignore-config", "--version"}));
}

}  // namespace
