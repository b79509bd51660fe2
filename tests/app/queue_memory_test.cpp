// The App's reservation queue and memory without a window: reserving from the command line and
// from drops, the countdown from the end of a song to the next, the background download of
// reserved videos (one at a time), and what a second App finds of the first one's queue, song
// memory and settings.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "session/queue_store.h"
#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The lambda runs during static initialisation, before any test, so every App in this file sends
// its lyrics, release and video lookups to the local machine and reaches no public host. The
// stored value exists only to make the lambda run.
const bool offline = [] {
    setenv("TUNEVOX_LYRICS_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_RELEASES_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_VIDEO_URL", "http://127.0.0.1:9", 1);
    return true;
}();

// The engine start always fails with "no device", so no audio device is opened. That message is
// what the damaged-file test expects at the front of the status line.
AppEnvironment quiet_environment() {
    AppEnvironment env;
    env.start_engine =
        [](std::shared_ptr<EngineShared>, const std::optional<std::string>&,
           const std::optional<std::string>&) -> tl::expected<std::unique_ptr<Engine>, std::string> {
        return tl::unexpected(std::string("no device"));
    };
    return env;
}

// A one-second track playing, so that reservations wait their turn.
void play_something(App& app) {
    // 1000 samples at 1000 Hz is one second. The track is marked playing, so new reservations wait
    // instead of loading.
    auto t = std::make_shared<DecodedTrack>();
    t->left.assign(1000, 0.0f);
    t->right = t->left;
    t->sample_rate = 1000;
    app.track = t;
    app.shared->playing.store(true);
}

// An environment that keeps its files in dir.
AppEnvironment kept_environment(const test_support::TempDir& dir) {
    // Config and state go under the test's folder, so a second App built on the same folder finds
    // what the first one wrote.
    AppEnvironment env = quiet_environment();
    env.config_dir = dir / "config";
    env.state_dir = dir / "state";
    return env;
}

// Writes a stereo WAV of constant 0.1 at 8000 Hz. The default 0.2 s gives 1600 frames, i.e. 3200
// interleaved samples. The file name without ".wav" becomes the title the tests wait for.
fs::path song(const test_support::TempDir& dir, const std::string& name, double seconds = 0.2) {
    std::vector<float> samples(std::size_t(seconds * 8000) * 2, 0.1f);
    const fs::path path = dir / (name + ".wav");
    EXPECT_TRUE(test_support::write_wav(path, samples, 2, 8000));
    return path;
}

// Applies job events (bounded wait) until done() holds.
bool apply_until(App& app, const std::function<bool()>& done) {
    // Up to 1000 rounds of a 5 ms sleep (about five seconds) followed by applying job events.
    // done() is checked once more at the end so the caller gets the final answer.
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::this_thread::sleep_for(5ms);
        app.apply_job_events();
    }
    return done();
}

std::vector<std::string> queue_titles(const App& app) {
    std::vector<std::string> titles;
    // Each entry becomes "title:state text", the form the expected lists are written in.
    for (const QueueEntry& e : app.queue.entries()) titles.push_back(e.title + ":" + entry_state_text(e));
    return titles;
}

std::string read_text(const fs::path& p) {
    // Reads the whole file as bytes. A file that cannot be opened yields an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(AppQueue, command_line_plays_the_first_and_the_countdown_starts_the_next_at_the_end_of_each_song) {
    test_support::TempDir dir;
    AppEnvironment env = quiet_environment();
    env.args = {song(dir, "a").string(), song(dir, "b").string(), song(dir, "c").string()};
    // The constructor reserves every argument after the first at once. The first is loaded on a
    // job, hence the wait on the title.
    App app(std::move(env));
    EXPECT_EQ(queue_titles(app), (std::vector<std::string>{"b:대기", "c:대기"}));
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "a"; }));

    const auto t0 = std::chrono::steady_clock::now();
    // A frame's update while the song plays must start no countdown.
    app.update_queue_and_memory(t0);
    EXPECT_FALSE(app.countdown_left_s()) << "no countdown while a song plays";
    app.shared->ended.store(true);
    // An ended song seen by apply_end_of_song_rewind starts a 5-second countdown when something is
    // reserved.
    app.apply_end_of_song_rewind();
    EXPECT_EQ(app.countdown_left_s(), std::optional<int>(5));
    app.update_queue_and_memory(t0 + 300ms);  // the frame's clock starts it
    EXPECT_EQ(app.countdown_left_s(), std::optional<int>(5));
    // The countdown started at 300 ms, so 4.2 s have passed. The remaining 0.8 s shows as 1, so
    // the shown count is rounded up, and a is still the song.
    app.update_queue_and_memory(t0 + 4500ms);
    EXPECT_EQ(app.countdown_left_s(), std::optional<int>(1));
    EXPECT_EQ(app.title, "a");
    // 5.0 s after the start the countdown is over. b becomes current and leaves the waiting list
    // before its load finishes.
    app.update_queue_and_memory(t0 + 5300ms);
    EXPECT_FALSE(app.countdown_left_s());
    ASSERT_TRUE(app.queue.current());
    EXPECT_EQ(app.queue.current()->title, "b");
    EXPECT_EQ(queue_titles(app), (std::vector<std::string>{"c:대기"}));
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "b"; }));
    EXPECT_TRUE(app.shared->playing.load());

    // b ends; the countdown is cancelled: nothing starts, however long the wait, and b has left.
    app.shared->ended.store(true);
    // When b ends, it stops being current.
    app.apply_end_of_song_rewind();
    EXPECT_FALSE(app.queue.current());
    // Once cancelled, even an update a minute later starts nothing.
    app.cancel_countdown();
    app.update_queue_and_memory(t0 + 60s);
    EXPECT_EQ(app.title, "b");
    EXPECT_EQ(queue_titles(app), (std::vector<std::string>{"c:대기"}));

    // "다음 곡" starts c at once; then the list is empty and the end of c starts no countdown.
    app.play_next_reserved();
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "c"; }));
    EXPECT_TRUE(queue_titles(app).empty());
    app.shared->ended.store(true);
    app.apply_end_of_song_rewind();
    EXPECT_FALSE(app.countdown_left_s());
    EXPECT_FALSE(app.queue.current());
}

TEST(AppQueue, a_song_that_fails_to_load_is_marked_and_the_next_one_follows) {
    test_support::TempDir dir;
    // The file's contents are plain text, so decoding it fails.
    std::ofstream(dir / "broken.mp3") << "not audio";
    AppEnvironment env = quiet_environment();
    env.args = {song(dir, "a").string(), (dir / "broken.mp3").string(), song(dir, "c").string()};
    App app(std::move(env));
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "a"; }));
    // a is stopped before the next reserved entry, the broken file, is started by hand.
    app.shared->playing.store(false);
    app.play_next_reserved();
    ASSERT_TRUE(apply_until(app, [&] { return !app.busy; }));
    ASSERT_TRUE(app.status);  // the decoder's message, as for any failed load
    ASSERT_FALSE(app.queue.entries().empty());
    EXPECT_EQ(app.queue.entries()[0].state, EntryState::failed);
    // The failed entry keeps the same message as the status line as its reason.
    EXPECT_EQ(app.queue.entries()[0].reason, *app.status);
    // After the failure the countdown begins for c, as it does after a song that ended.
    EXPECT_TRUE(app.countdown_left_s()) << "the next reserved song follows";
}

// The second field of DroppedFile marks a file dropped onto the list. A single file off the list
// always loads at once. Several files load the first only when nothing plays. Files dropped on the
// list are always reserved, and in a mixed drop only the off-list file loads.
TEST(AppQueue, dropped_files_play_or_reserve) {
    test_support::TempDir dir;
    const fs::path a = song(dir, "a"), b = song(dir, "b"), c = song(dir, "c");
    struct Case {
        const char* name;
        std::vector<DroppedFile> files;
        bool playing;
        bool loads;                         // a load starts (busy)
        std::vector<std::string> reserved;  // the list afterwards
    };
    const Case cases[] = {
        {"one file plays at once", {{a}}, false, true, {}},
        {"one file plays at once even while a song plays", {{a}}, true, true, {}},
        {"several: the first plays, the rest wait", {{a}, {b}, {c}}, false, true, {"b:대기", "c:대기"}},
        {"several while a song plays: all wait",
         {{a}, {b}, {c}},
         true,
         false,
         {"a:대기", "b:대기", "c:대기"}},
        {"on the list: reserved", {{a, true}}, true, false, {"a:대기"}},
        {"on the list and beside it", {{a, true}, {b}}, true, true, {"a:대기"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh App for each case, so no queue or load carries over.
        App app(quiet_environment());
        if (c.playing) {
            play_something(app);
        }
        // take_dropped_files decides synchronously: busy and the list are checked right after,
        // without applying job events.
        app.take_dropped_files(c.files);
        EXPECT_EQ(app.busy.has_value(), c.loads);
        EXPECT_EQ(queue_titles(app), c.reserved);
    }
}

TEST(AppQueue, reserved_videos_download_in_the_background_one_at_a_time) {
    test_support::TempDir dir;
    ytdlp_test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    // Prints progress slowly, notes when it starts and ends, then writes a copy of a real song.
    const fs::path source = song(dir, "source");
    ytdlp_test::FakeYtdlp fake(
        dir / "bin", "echo start >> '" + (dir / "log").string() +
                         "'; out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; "
                         "prev=\"$a\"; done; for p in 10 50 90; do echo \"tunevox-progress $p.0%\"; "
                         "sleep 0.1; done; cp '" +
                         source.string() + "' \"$out\"; echo end >> '" + (dir / "log").string() + "'");
    AppEnvironment env = quiet_environment();
    env.check_tools = nullptr;  // no start-up check: the fake is given below
    App app(std::move(env));
    app.ytdlp_path = fake.path();
    // Something plays, so the reservations wait their turn.
    play_something(app);
    app.reserve_video(YtHit{"vid1", "첫 영상", "채널", 200.0});
    app.reserve_video(YtHit{"vid2", "둘째 영상", "채널", std::nullopt});

    // most_at_once records the largest number of entries seen downloading in any single poll.
    int most_at_once = 0;
    bool saw_progress = false;
    // Each poll runs the queue update itself, since that update starts the next background
    // download.
    const auto done = [&] {
        app.update_queue_and_memory(std::chrono::steady_clock::now());
        int downloading = 0;
        for (const QueueEntry& e : app.queue.entries()) {
            downloading += e.state == EntryState::downloading;
            saw_progress |= e.state == EntryState::downloading && e.percent > 0;
        }
        most_at_once = std::max(most_at_once, downloading);
        return queue_titles(app) == std::vector<std::string>{"첫 영상:준비됨", "둘째 영상:준비됨"};
    };
    ASSERT_TRUE(apply_until(app, done)) << ::testing::PrintToString(queue_titles(app));
    EXPECT_EQ(most_at_once, 1);
    EXPECT_TRUE(saw_progress);
    // Overlapping downloads would have written two "start" lines before an "end".
    EXPECT_EQ(read_text(dir / "log"), "start\nend\nstart\nend\n") << "the downloads overlapped";
    EXPECT_FALSE(app.busy) << "background downloads never take the busy line";

    // Its turn: the downloaded video plays with the hit's title.
    app.shared->playing.store(false);
    // With playback stopped, the next reserved entry is the first downloaded video.
    app.play_next_reserved();
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "첫 영상"; }));
    EXPECT_EQ(app.queue.current()->title, "첫 영상");
}

// A reserved video whose download never gets anywhere (yt-dlp printing the same line for ever) used
// to hold every later reservation: taking it off the list ends its download, and the next starts.
TEST(AppQueue, taking_a_stuck_download_off_the_list_lets_the_next_one_start) {
    test_support::TempDir dir;
    ytdlp_test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    const fs::path source = song(dir, "source");
    // Only a run whose arguments contain "stuck" loops for ever, printing the same 1.0% line. The
    // hit's id "stuck" ends up in those arguments.
    ytdlp_test::FakeYtdlp fake(
        dir / "bin",
        "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; "
        "case \"$*\" in *stuck*) while true; do echo 'tunevox-progress 1.0%'; sleep 0.05; done;; "
        "esac; cp '" +
            source.string() + "' \"$out\"");
    AppEnvironment env = quiet_environment();
    env.check_tools = nullptr;
    App app(std::move(env));
    app.ytdlp_path = fake.path();
    play_something(app);
    app.reserve_video(YtHit{"stuck", "멈춘 영상", "채널", 200.0});
    app.reserve_video(YtHit{"vid2", "둘째 영상", "채널", std::nullopt});
    const auto state_of = [&](const std::string& title) {
        for (const QueueEntry& e : app.queue.entries())
            if (e.title == title) return entry_state_text(e);
        return std::string("(gone)");
    };
    // The wait holds until the stuck entry is downloading and its state text begins with the
    // download text, so its child process is running when it is removed.
    ASSERT_TRUE(apply_until(app, [&] {
        app.update_queue_and_memory(std::chrono::steady_clock::now());
        return app.queue_download_running && state_of("멈춘 영상").rfind("받는 중", 0) == 0;
    })) << ::testing::PrintToString(queue_titles(app));
    // The stuck entry is first on the list, so its id is the one removed.
    app.queue.remove(app.queue.entries().front().id);  // "×" on the stuck one
    // The second video reaching the ready state shows the removal ended the stuck run and freed
    // the single download slot.
    EXPECT_TRUE(apply_until(app, [&] {
        app.update_queue_and_memory(std::chrono::steady_clock::now());
        return state_of("둘째 영상") == "준비됨";
    })) << ::testing::PrintToString(queue_titles(app));
}

TEST(AppQueue, any_sites_hit_is_reserved_and_fetched_from_its_page_with_the_runtime) {
    // The background download runs yt-dlp as the picker's own download does: the page the hit came
    // from, the JavaScript runtime this yt-dlp takes, and the options every run has.
    test_support::TempDir dir;
    ytdlp_test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    const fs::path source = song(dir, "source");
    ytdlp_test::FakeYtdlp fake(dir / "bin",
                               "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; "
                               "prev=\"$a\"; done; cp '" +
                                   source.string() + "' \"$out\"");
    AppEnvironment env = quiet_environment();
    env.check_tools = nullptr;
    App app(std::move(env));
    app.ytdlp_path = fake.path();
    // The version and runtime set here are what the argument checks below expect to see passed to
    // the fake.
    app.ytdlp_version = "2025.11.12";
    app.js_runtime = JsRuntime{"deno", dir / "deno"};
    play_something(app);
    // The fifth field is the page the hit came from and the sixth the extractor. This hit has no
    // YouTube page.
    app.reserve_video(YtHit{"abc", "다른 사이트", "", std::nullopt, "https://example.org/a", "Generic"});
    ASSERT_EQ(app.queue.entries().size(), 1u);
    // The hit must not be refused with the YouTube-only message; it is reserved like any other.
    EXPECT_NE(app.status, std::optional<std::string>("예약은 유튜브 영상만 할 수 있어요 (바로 재생은 돼요)"));
    ASSERT_TRUE(apply_until(app, [&] {
        app.update_queue_and_memory(std::chrono::steady_clock::now());
        return queue_titles(app) == std::vector<std::string>{"다른 사이트:준비됨"};
    })) << ::testing::PrintToString(queue_titles(app));
    const std::vector<std::string> args = fake.args();
    // The page URL is the last argument, so the download fetches that page rather than a built
    // YouTube address.
    EXPECT_EQ(args.back(), "https://example.org/a");
    EXPECT_NE(std::find(args.begin(), args.end(), "--ignore-config"), args.end());
    const auto runtime = std::find(args.begin(), args.end(), "--js-runtimes");
    ASSERT_NE(runtime, args.end()) << ::testing::PrintToString(args);
    EXPECT_EQ(*(runtime + 1), "deno:" + (dir / "deno").string());
    // The list keeps the page: a second run fetches the same hit, not a YouTube id.
    const std::string saved = queue_to_json(app.queue);
    EXPECT_NE(saved.find("\"page\": \"https://example.org/a\""), std::string::npos) << saved;
    Skipped skipped;
    auto restored = queue_from_json(saved, skipped);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->front().page_url, "https://example.org/a");
    EXPECT_EQ(restored->front().extractor, "Generic");
}

TEST(AppMemory, a_second_app_restores_the_song_settings_the_queue_and_the_program_settings) {
    test_support::TempDir dir;
    const fs::path a = song(dir, "a"), b = song(dir, "b"), c = song(dir, "c");
    {
        AppEnvironment env = kept_environment(dir);
        env.args = {a.string(), b.string(), c.string()};
        App app(std::move(env));
        ASSERT_TRUE(apply_until(app, [&] { return app.title == "a"; }));
        const auto t0 = std::chrono::steady_clock::now();
        // The values below change after this first update, so the next two updates see a change
        // and then the same values standing long enough to be written.
        app.update_queue_and_memory(t0);
        app.shared->key.store(3.0f);
        app.shared->vocal_reduction.store(0.6f);
        app.lyrics_offset = 0.5f;
        app.shared->bgm_volume.store(1.2f);
        app.shared->mic_on.store(true);
        app.append_inst = false;
        app.update_queue_and_memory(t0 + 100ms);
        app.update_queue_and_memory(t0 + 700ms);  // stayed unchanged long enough: written
    }                                             // closing writes whatever is still pending
    // songs.json holds the key for song a, written either by the timed save or on closing.
    EXPECT_NE(read_text(dir / "config" / "songs.json").find("\"key\": 3.0"), std::string::npos);
    fs::remove(b);  // a reserved file that has since vanished

    // The second App restores program settings at creation and finds b's file gone, marking it
    // failed. Per-song values stay at their defaults until that song is loaded.
    App app(kept_environment(dir));
    EXPECT_EQ(queue_titles(app), (std::vector<std::string>{"b:실패: 파일이 없어요", "c:대기"}));
    EXPECT_FLOAT_EQ(app.shared->bgm_volume.load(), 1.2f);
    EXPECT_TRUE(app.shared->mic_on.load());
    EXPECT_FALSE(app.append_inst);
    EXPECT_EQ(app.shared->key.load(), 0.0f) << "a song's key waits for the song";
    EXPECT_EQ(app.shared->vocal_reduction.load(), 0.0f) << "so does its vocal reduction";

    // Loading a restores its key, vocal reduction and offset. memory_note sums them up with the
    // offset at two decimals.
    app.load_file(a);
    ASSERT_TRUE(apply_until(app, [&] { return app.title == "a"; }));
    EXPECT_EQ(app.shared->key.load(), 3.0f);
    EXPECT_EQ(app.shared->vocal_reduction.load(), 0.6f);
    EXPECT_EQ(app.lyrics_offset, 0.5f);
    EXPECT_EQ(app.memory_note, "키 +3 · 목소리 줄이기 60% · 싱크 +0.50초");

    // Reset: defaults now, and the song is forgotten for the next time.
    app.reset_song_memory();
    EXPECT_EQ(app.shared->key.load(), 0.0f);
    EXPECT_EQ(app.shared->vocal_reduction.load(), 0.0f);
    EXPECT_EQ(app.lyrics_offset, 0.0f);
    EXPECT_TRUE(app.memory_note.empty());
    // After the reset, loading a again finds no memory, so the note stays empty and the key stays
    // at 0.
    app.load_file(a);
    ASSERT_TRUE(apply_until(app, [&] { return !app.busy; }));
    EXPECT_TRUE(app.memory_note.empty());
    EXPECT_EQ(app.shared->key.load(), 0.0f);
}

TEST(AppMemory, damaged_or_missing_files_give_defaults_and_leave_the_others_alone) {
    test_support::TempDir dir;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "state");
    // settings.json repeats a key, songs.json is cut off and queue.json is valid. Only the two
    // damaged files should fall back to defaults.
    std::ofstream(dir / "config" / "settings.json") << R"({"bgm_volume": 1.1, "bgm_volume": 0.2})";
    std::ofstream(dir / "config" / "songs.json")
        << R"({"version": 1, "songs": [{"song": "x", "key")";  // cut off
    std::ofstream(dir / "state" / "queue.json")
        << R"({"version": 1, "queue": [{"file": ")" << (dir / "q.wav").string() << R"(", "title": "q"}]})";
    song(dir, "q");
    // stderr is captured to count one report line per damaged file.
    testing::internal::CaptureStderr();
    App app(kept_environment(dir));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // 0.8 is the default volume: neither value from the damaged settings file is used.
    EXPECT_FLOAT_EQ(app.shared->bgm_volume.load(), 0.8f);
    EXPECT_EQ(queue_titles(app), (std::vector<std::string>{"q:대기"}));
    // The window says so too (the engine's own failure first), and both originals are kept aside.
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->rfind("no device · 설정: 파일을 읽을 수 없어서 기본값으로 시작해요", 0), 0u)
        << *app.status;
    EXPECT_NE(app.status->find(" · 곡 기억: 파일을 읽을 수 없어서 기본값으로 시작해요"), std::string::npos)
        << *app.status;
    // Each damaged file is kept aside under a name containing ".json.bad-", so two such files must
    // exist in the config folder.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(dir / "config"))
        kept += entry.path().filename().string().find(".json.bad-") != std::string::npos;
    EXPECT_EQ(kept, 2u);
}

TEST(AppMemory, a_save_that_fails_is_shown_on_the_status_line) {
    test_support::TempDir dir;
    // A plain file where the config folder should be makes the save fail.
    std::ofstream(dir / "config") << "a file where the folder should be";
    testing::internal::CaptureStderr();
    App app(kept_environment(dir));
    const auto t0 = std::chrono::steady_clock::now();
    app.update_queue_and_memory(t0);
    app.shared->bgm_volume.store(1.2f);
    app.update_queue_and_memory(t0 + 100ms);
    // After that frame the save runs on the saver, so its failure reaches the status line only on
    // a later update.
    app.update_queue_and_memory(t0 + 700ms);  // handed to the saver
    bool shown = false;
    // Up to 400 polls 5 ms apart, with the frame clock held at 800 ms, so only the saver's result
    // can change the status.
    for (int i = 0; i < 400 && !shown; ++i) {
        std::this_thread::sleep_for(5ms);
        app.update_queue_and_memory(t0 + 800ms);
        shown = app.status && app.status->rfind("저장하지 못했어요: ", 0) == 0;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shown) << app.status.value_or("(no status)");
}

TEST(AppMemory, a_remembered_device_that_is_gone_falls_back_to_the_system_default) {
    test_support::TempDir dir;
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "settings.json")
        << R"({"input_device": "없는 마이크", "output_device": "스피커"})";
    AppEnvironment env = kept_environment(dir);
    env.list_devices = [] { return DeviceLists{{"마이크"}, {"스피커"}}; };
    App app(std::move(env));
    // The remembered input is not among the listed devices, so it falls back to the system default
    // (none). The output is listed and kept.
    EXPECT_FALSE(app.input_device);
    EXPECT_EQ(app.output_device, std::optional<std::string>("스피커"));
}

// The window has its first frame drawn before the devices are listed and opened. Until then the
// remembered devices stand unchecked and no engine runs; then they are checked exactly as at
// creation, once.
TEST(AppMemory, devices_started_after_the_first_frame_check_the_remembered_ones_then) {
    // Both ways must end in the same device lists, choices and counts.
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "after the first frame" : "at creation");
        test_support::TempDir dir;
        fs::create_directories(dir / "config");
        std::ofstream(dir / "config" / "settings.json")
            << R"({"input_device": "없는 마이크", "output_device": "스피커", "bgm_volume": 0.5})";
        AppEnvironment env = kept_environment(dir);
        int listed = 0, started = 0;
        env.list_devices = [&listed] {
            ++listed;
            return DeviceLists{{"마이크"}, {"스피커"}};
        };
        env.start_engine = [&started](std::shared_ptr<EngineShared>, const std::optional<std::string>&,
                                      const std::optional<std::string>&)
            -> tl::expected<std::unique_ptr<Engine>, std::string> {
            ++started;
            // An empty error adds no engine text to the status line.
            return tl::unexpected(std::string());  // no status of its own
        };
        env.devices_after_first_frame = later;
        App app(std::move(env));
        if (later) {
            EXPECT_EQ(listed, 0);
            EXPECT_EQ(started, 0);
            EXPECT_TRUE(app.input_devices.empty());
            // The memory files are read on a job; the devices wait for what they remember.
            app.start_devices();
            ASSERT_TRUE(apply_until(app, [&] { return started == 1; }));
            EXPECT_EQ(app.shared->bgm_volume.load(), 0.5f);
        }
        // Whichever way the devices were started, this call must not list or start them again.
        app.start_devices();  // a second call changes nothing
        EXPECT_EQ(listed, 1);
        EXPECT_EQ(started, 1);
        EXPECT_EQ(app.input_devices, std::vector<std::string>{"마이크"});
        EXPECT_FALSE(app.input_device);
        EXPECT_EQ(app.output_device, std::optional<std::string>("스피커"));
    }
}

// A window closed before its memory files were read writes nothing over them.
TEST(AppMemory, nothing_is_written_before_the_memory_files_are_read) {
    test_support::TempDir dir;
    fs::create_directories(dir / "config");
    const std::string kept = R"({"bgm_volume": 0.5})";
    std::ofstream(dir / "config" / "settings.json") << kept;
    {
        AppEnvironment env = kept_environment(dir);
        env.devices_after_first_frame = true;
        App app(std::move(env));
        // The read has not been applied when the App closes. A write now would replace the kept
        // file with 1.2.
        app.shared->bgm_volume.store(1.2f);  // changed before the read came back
    }
    std::ifstream in(dir / "config" / "settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
}

TEST(AppMemory, no_memory_flag_and_variable_keep_nothing) {
    struct Case {
        std::vector<std::string> args;
        const char* variable;
        bool kept;
        std::vector<std::string> left;
    };
    // "--no-memory" is taken out of the arguments wherever it stands and leaves no config or state
    // folder. The variable set to "1" does the same, and "0" keeps memory.
    const Case cases[] = {
        {{"a.mp3", "b.mp3"}, nullptr, true, {"a.mp3", "b.mp3"}},
        {{"--no-memory", "a.mp3"}, nullptr, false, {"a.mp3"}},
        {{"a.mp3", "--no-memory"}, nullptr, false, {"a.mp3"}},
        {{"a.mp3"}, "1", false, {"a.mp3"}},
        {{"a.mp3"}, "0", true, {"a.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ytdlp_test::ScopedEnv variable("TUNEVOX_NO_MEMORY",
                                       c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
        // system() is given a null first argument here; the cases only check the folders and the
        // arguments left over.
        AppEnvironment env = AppEnvironment::system(nullptr, c.args);
        EXPECT_EQ(env.config_dir.has_value(), c.kept);
        EXPECT_EQ(env.state_dir.has_value(), c.kept);
        EXPECT_EQ(env.args, c.left);
    }
}

TEST(AppMemory, a_song_never_played_starts_at_the_defaults_and_keeps_only_what_was_changed_on_it) {
    test_support::TempDir dir;
    const fs::path a = song(dir, "a"), b = song(dir, "b"), c = song(dir, "c");
    App app(kept_environment(dir));
    auto play = [&](const fs::path& path) {
        app.load_file(path);
        ASSERT_TRUE(apply_until(app, [&] { return app.title == title_from_path(path) && !app.busy; }));
    };
    play(a);
    // Key 3 and tempo 0.9 are changed on a and, standing unchanged from t0 to 700 ms, become a's
    // memory.
    const auto t0 = std::chrono::steady_clock::now();
    app.shared->key.store(3.0f);
    app.shared->tempo.store(0.9f);
    app.update_queue_and_memory(t0);
    app.update_queue_and_memory(t0 + 700ms);

    struct Case {
        const char* name;
        bool keep_key;
        fs::path path;
        float key, tempo;
    };
    // The cases run in order on one App: b is new, a is remembered, and c is new but loaded with
    // keep_key on, carrying over the key a just set.
    const Case cases[] = {
        {"a new song: the built-in defaults", false, b, 0.0f, 1.0f},
        {"the remembered song: its own values", false, a, 3.0f, 0.9f},
        {"a new song with the key kept: the last key, tempo at 100 %", true, c, 3.0f, 1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // keep_key only carries the last key into a song with no memory. The tempo still starts at
        // 1.0, as the third case shows.
        app.keep_key = k.keep_key;
        play(k.path);
        EXPECT_EQ(app.shared->key.load(), k.key);
        EXPECT_FLOAT_EQ(app.shared->tempo.load(), k.tempo);
        EXPECT_EQ(app.shared->speed.load(), 1.0f);
    }
    // Only what the user changed on c is its memory: the carried key is not, the speed is.
    app.shared->speed.store(1.1f);
    app.update_queue_and_memory(t0 + 2s);
    app.update_queue_and_memory(t0 + 3s);
    const std::optional<SongSettings> kept_c = app.song_memory.find(*song_key_for_file(c));
    ASSERT_TRUE(kept_c.has_value());
    EXPECT_FLOAT_EQ(kept_c->speed, 1.1f);
    EXPECT_EQ(kept_c->key, 3.0f) << "c was sung at +3 and then changed: what it played at is kept";
    // b was loaded but never changed, so it has no entry.
    EXPECT_FALSE(app.song_memory.find(*song_key_for_file(b)).has_value()) << "b was never changed";
}

TEST(AppMemory, the_first_start_finds_no_files_and_says_nothing) {
    test_support::TempDir dir;
    testing::internal::CaptureStderr();
    {
        App app(kept_environment(dir));
        // With no files on the first start, the default volume 0.8 is used.
        EXPECT_FLOAT_EQ(app.shared->bgm_volume.load(), 0.8f);
    }
    // A missing file is not an error, so nothing reaches stderr, not even on closing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
