// The App and yt-dlp: the start-up check that no frame waits for, cancelling a running job, and a
// cached download that does not decode.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "support/wav_writer.h"
#include "ytdlp/download.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::ScopedEnv;

AppEnvironment environment_with(std::function<ToolCheck()> check) {
    AppEnvironment env;
    env.start_engine =
        [](std::shared_ptr<EngineShared>, const std::optional<std::string>&,
           const std::optional<std::string>&) -> tl::expected<std::unique_ptr<Engine>, std::string> {
        return tl::unexpected(std::string("no device"));
    };
    env.check_tools = std::move(check);
    return env;
}

ToolCheck fresh_ytdlp(const fs::path& path) {
    ToolCheck check;
    check.ytdlp_path = path;
    check.ytdlp_state = YtdlpState::fresh;
    check.ytdlp_version = "2026.12.01";
    return check;
}

// Polls every 10 ms for at most 1000 rounds, about ten seconds, and applies job events between
// checks. Background results reach the App's fields only through apply_job_events. It returns
// done() once more, so a condition met on the last round still counts.
bool apply_until(App& app, const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.apply_job_events();
    }
    return done();
}

TEST(AppYtdlp, start_up_does_not_wait_for_the_tool_check) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ToolCheck stale;
    stale.ytdlp_path = fs::path("yt-dlp");
    stale.ytdlp_state = YtdlpState::stale;
    stale.ytdlp_version = "2023.03.04";
    App app(environment_with([released, stale] {
        released.wait();  // as long as the test wants: the App must be usable meanwhile
        return stale;
    }));
    // The check is still blocked on released, so no ToolsChecked event exists yet and every tool
    // field stays unset.
    app.apply_job_events();
    EXPECT_FALSE(app.tools_checked);
    EXPECT_FALSE(app.ytdlp_path);
    EXPECT_FALSE(app.ytdlp_update_offered());

    release.set_value();
    // set_value lets the check return, and its result lands only when apply_until drains the
    // event.
    ASSERT_TRUE(apply_until(app, [&] { return app.tools_checked; }));
    EXPECT_EQ(app.ytdlp_path, fs::path("yt-dlp"));
    EXPECT_EQ(app.ytdlp_version, "2023.03.04");
    EXPECT_TRUE(app.ytdlp_update_offered());
    EXPECT_FALSE(app.busy);
}

TEST(AppYtdlp, the_runtime_goes_only_to_a_yt_dlp_that_takes_it) {
    App app(environment_with({}));
    // The environment has an empty check_tools, so the test posts the check's result straight onto
    // the job channel, just as the background check would.
    app.jobs_tx.send(job::ToolsChecked{fresh_ytdlp("/opt/yt-dlp"), false, {}});
    app.apply_job_events();
    app.js_runtime = JsRuntime{"deno", "/opt/deno"};
    EXPECT_EQ(app.ytdlp_run().program, fs::path("/opt/yt-dlp"));
    EXPECT_EQ(app.ytdlp_run().js_runtime, app.js_runtime);
    app.ytdlp_version = "2023.03.04";  // knows no "--js-runtimes"
    EXPECT_EQ(app.ytdlp_run().js_runtime, std::nullopt);

    // A run's notice that asks for an update brings the button back for a fresh yt-dlp too.
    EXPECT_FALSE(app.ytdlp_update_offered());
    // The notice's second field is true, which marks it as one that asks for an update.
    app.jobs_tx.send(job::YtdlpNoticed{YtdlpNotice{"봇 확인", true}});
    app.apply_job_events();
    EXPECT_TRUE(app.ytdlp_update_offered());
}

TEST(AppYtdlp, cancel_ends_the_search_child_and_lets_go_of_busy_at_once) {
    test_support::TempDir dir;
    // The fake writes its own shell's pid to a file before sleeping 30 s. The test can then find
    // the child process and see it end.
    FakeYtdlp fake(dir / "bin", "echo $$ > '" + (dir / "pid").string() + "'; sleep 30");
    App app(environment_with([&] { return fresh_ytdlp(fake.path()); }));
    ASSERT_TRUE(apply_until(app, [&] { return app.tools_checked; }));

    app.start_video_search("노래");
    ASSERT_TRUE(app.running_cancel);
    // Waits up to five seconds for the pid file, so the cancel reaches a child that has really
    // started.
    for (int i = 0; i < 500 && !fs::exists(dir / "pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "pid"));
    // Busy, running_cancel and the status change at once, before any end event from the cancelled
    // job is applied.
    app.cancel_running_job();
    EXPECT_FALSE(app.busy);
    EXPECT_FALSE(app.running_cancel);
    EXPECT_EQ(app.status, std::optional<std::string>("취소했어요"));

    const pid_t child = static_cast<pid_t>(std::stol(ytdlp_test::read_file(dir / "pid")));
    // Signal 0 only checks that the process exists, and ESRCH means it is gone. Events keep being
    // applied while waiting.
    EXPECT_TRUE(apply_until(app, [&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
    // A search started meanwhile keeps its busy text when the cancelled job's end arrives.
    app.busy = "유튜브 검색 중…";
    // Gives the cancelled job's end event time to arrive, so the next apply_job_events would meet
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app.apply_job_events();
    EXPECT_EQ(app.busy, std::optional<std::string>("유튜브 검색 중…"));
    EXPECT_EQ(app.status, std::optional<std::string>("취소했어요"));
}

TEST(AppYtdlp, a_cached_file_that_does_not_decode_is_downloaded_again_once) {
    test_support::TempDir dir;
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv video_host("TUNEVOX_VIDEO_URL", std::string("http://127.0.0.1:9"));
    // One second of stereo audio at 8000 Hz, all at 0.1, gives the fake a file that decodes.
    std::vector<float> samples(2 * 8000, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "good.wav", samples, 2, 8000));
    // The fake copies the file named by the test to the output path, as yt-dlp writes a download.
    const std::string copy_to_output =
        "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; "
        "cp \"$(cat '" +
        (dir / "serve").string() + "')\" \"$out\"";
    ytdlp_test::write_file(dir / "broken.m4a", "not audio at all");
    struct Case {
        std::string name;
        fs::path served;
        bool loads;
    };
    const Case cases[] = {
        {"the new download plays", dir / "good.wav", true},
        {"a damaged download is reported and not kept", dir / "broken.m4a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir bin;
        FakeYtdlp fake(bin.path(), copy_to_output);
        // Rewriting serve each round chooses whether the fake hands out the good or the broken
        // file.
        ytdlp_test::write_file(dir / "serve", c.served.string());
        App app(environment_with([&] { return fresh_ytdlp(fake.path()); }));
        ASSERT_TRUE(apply_until(app, [&] { return app.tools_checked; }));
        const YtHit hit{"vid1", "제목", "", {}, "", ""};
        // A cache entry that is not audio is planted at the hit's cache path, so start_download
        // finds a cached file that fails to decode.
        fs::create_directories(cache_file_path(hit).parent_path());
        ytdlp_test::write_file(cache_file_path(hit), "damaged in an earlier run");

        app.start_download(hit);
        ASSERT_TRUE(apply_until(app, [&] { return !app.busy; }));
        // One run shows the damaged cache led to exactly one fresh download, with no second try
        // after a broken one.
        EXPECT_EQ(fake.runs(), 1);
        if (c.loads) {
            ASSERT_TRUE(app.track);
            EXPECT_EQ(app.title, "제목");
            EXPECT_EQ(ytdlp_test::read_file(cache_file_path(hit)), ytdlp_test::read_file(dir / "good.wav"));
        } else {
            EXPECT_FALSE(app.track);
            ASSERT_TRUE(app.status);
            // A download that does not decode leaves no file at the cache path, so the next
            // attempt downloads again.
            EXPECT_FALSE(fs::exists(cache_file_path(hit)));
        }
    }
}

}  // namespace
