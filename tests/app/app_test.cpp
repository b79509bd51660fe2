// The App's rules without a window: file names and titles, and the frame update applying job events.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "engine/command_channel.h"
#include "platform/audio_devices.h"
#include "support/wav_writer.h"

namespace {

// Nothing in these tests may reach a public host: every service address points at a closed port.
const bool offline = [] {
    setenv("TUNEVOX_LYRICS_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_RELEASES_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_VIDEO_URL", "http://127.0.0.1:9", 1);
    return true;
}();

// An App with no devices and no yt-dlp; an engine start that always fails with a fixed text.
AppEnvironment quiet_environment() {
    AppEnvironment env;
    env.start_engine =
        [](std::shared_ptr<EngineShared>, const std::optional<std::string>&,
           const std::optional<std::string>&) -> tl::expected<std::unique_ptr<Engine>, std::string> {
        return tl::unexpected(std::string("no device"));
    };
    return env;
}

// An App that starts no engine at all (so no engine failure stays on the status line).
AppEnvironment no_engine_environment() {
    return AppEnvironment{};
}

std::shared_ptr<const DecodedTrack> track_of_seconds(double seconds, std::uint32_t rate = 1000) {
    auto t = std::make_shared<DecodedTrack>();
    t->left.assign(std::size_t(seconds * rate), 0.0f);
    t->right = t->left;
    t->sample_rate = rate;
    return t;
}

// Waits (bounded) until the App has an event to apply, then applies everything queued.
void apply_when_ready(App& app, std::function<bool()> done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.apply_job_events();
    }
}

}  // namespace

TEST(AppFileNames, title_extension_and_sibling_lyrics) {
    struct Case {
        const char* path;
        const char* title;
        const char* extension;
        const char* sibling;
    };
    const Case cases[] = {
        {"/m/song.mp3", "song", "mp3", "/m/song.lrc"},
        {"/m/a.b.c.flac", "a.b.c", "flac", "/m/a.b.c.lrc"},
        {"/m/noext", "noext", "", "/m/noext.lrc"},
        {"/m/.hidden", ".hidden", "", "/m/.hidden.lrc"},
        {"/m/.hidden.wav", ".hidden", "wav", "/m/.hidden.lrc"},
        {"/m/..", "..", "", "/m/...lrc"},
        {"/m/trailing.", "trailing", "", "/m/trailing.lrc"},
        {"/m/노래 제목.LRC", "노래 제목", "LRC", "/m/노래 제목.lrc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(title_from_path(c.path), c.title);
        EXPECT_EQ(file_extension(c.path), c.extension);
        EXPECT_EQ(sibling_lyrics_path(c.path).string(), c.sibling);
    }
    EXPECT_EQ(title_from_path("/m/"), "");
    EXPECT_EQ(title_from_path(std::string("/m/bad\xff.mp3")), "bad\xEF\xBF\xBD");
}

TEST(App, starts_with_defaults_and_shows_engine_failure) {
    App app(quiet_environment());
    EXPECT_EQ(app.status, std::optional<std::string>("no device"));
    EXPECT_EQ(app.engine, nullptr);
    EXPECT_TRUE(app.append_inst);
    EXPECT_FALSE(app.lyrics_searching);
    EXPECT_FLOAT_EQ(app.shared->bgm_volume.load(), 0.8f);
}

TEST(App, applies_job_events_in_order) {
    App app(quiet_environment());
    app.busy = "유튜브 검색 중…";
    app.lyrics_query = "   ";  // a blank query: the automatic search after a load starts nothing
    app.lyrics_offset = 3.0f;
    app.lyric_hits.push_back(LrcHit{});
    app.shared->ended.store(true);
    app.shared->position_s.store(42.0f);

    app.jobs_tx.send(job::SearchResults{});
    app.jobs_tx.send(job::Failed{"실패"});
    app.jobs_tx.send(job::TrackLoaded{track_of_seconds(3.0), "Official Audio", std::nullopt, 0});
    app.jobs_tx.send(job::YtDlpReady{"/opt/yt-dlp"});
    app.apply_job_events();

    EXPECT_FALSE(app.busy);
    // The failure came after the empty search's message and was not cleared by the load.
    EXPECT_EQ(app.status, std::optional<std::string>("실패"));
    EXPECT_TRUE(app.yt_hits.empty());
    EXPECT_EQ(app.title, "Official Audio");
    // A title made only of stop words is searched as it is, so the automatic search started. It
    // may even have failed already (the service address is a closed port): the drain also applies
    // events that arrive while it runs.
    EXPECT_EQ(app.lyrics_query, "Official Audio");
    EXPECT_TRUE(app.lyrics_searching || app.lyrics_status.rfind("가사 검색 실패: ", 0) == 0)
        << app.lyrics_status;
    EXPECT_TRUE(app.shared->playing.load());
    EXPECT_FALSE(app.shared->ended.load());
    EXPECT_FLOAT_EQ(app.shared->position_s.load(), 0.0f);
    EXPECT_FLOAT_EQ(app.lyrics_offset, 0.0f);
    EXPECT_TRUE(app.lyric_hits.empty());
    ASSERT_TRUE(app.ytdlp_path);
    EXPECT_EQ(app.ytdlp_path->string(), "/opt/yt-dlp");
    ASSERT_TRUE(app.track);
    EXPECT_DOUBLE_EQ(app.track_length_s(), 3.0);
}

// The vocal reduction's note: a song whose channels are all but the same is marked as it loads,
// and the mark goes with the next song that is a real stereo mix.
TEST(App, a_nearly_mono_song_is_marked_as_it_loads) {
    App app(quiet_environment());
    app.lyrics_query = "   ";
    auto mono = std::make_shared<DecodedTrack>();
    auto stereo = std::make_shared<DecodedTrack>();
    for (std::size_t i = 0; i < 8000; ++i) {
        const float a = std::sin(0.37f * float(i)) * std::sin(0.0021f * float(i));
        const float b = std::sin(0.91f * float(i) + 1.0f);
        mono->left.push_back(a);
        mono->right.push_back(a);
        stereo->left.push_back(a + 0.5f * b);
        stereo->right.push_back(a - 0.5f * b);
    }
    mono->sample_rate = stereo->sample_rate = 8000;
    app.jobs_tx.send(job::TrackLoaded{mono, " ", std::nullopt, 1});
    app.apply_job_events();
    EXPECT_TRUE(app.track_nearly_mono);
    app.jobs_tx.send(job::TrackLoaded{stereo, " ", std::nullopt, 2});
    app.apply_job_events();
    EXPECT_FALSE(app.track_nearly_mono);
}

TEST(App, empty_search_results_say_so) {
    App app(quiet_environment());
    app.yt_hits.push_back(YtHit{"x", "t", "c", std::nullopt});
    app.jobs_tx.send(job::SearchResults{});
    app.apply_job_events();
    EXPECT_EQ(app.status, std::optional<std::string>("검색 결과가 없어요"));
    EXPECT_TRUE(app.yt_hits.empty());
}

TEST(App, lyrics_hits_pick_synced_lyrics_only_when_automatic) {
    LrcHit synced;
    synced.track_name = "t";
    synced.duration = 200.0;
    synced.synced_lyrics = "[00:01.00]하나\n[00:02.00]둘";
    for (bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        App app(quiet_environment());
        app.track = track_of_seconds(190.0);
        app.lyrics_searching = true;
        app.jobs_tx.send(job::LyricsHits{{synced}, automatic});
        app.apply_job_events();
        EXPECT_FALSE(app.lyrics_searching);
        EXPECT_EQ(app.lyric_hits.size(), 1u);
        if (automatic) {
            ASSERT_TRUE(app.lyrics);
            EXPECT_TRUE(app.lyrics->synced);
            EXPECT_EQ(app.lyrics_status, "싱크 가사를 자동으로 찾았어요");
        } else {
            EXPECT_FALSE(app.lyrics);
            EXPECT_EQ(app.lyrics_status, "목록에서 맞는 가사를 골라 주세요");
        }
    }
    App app(quiet_environment());
    app.jobs_tx.send(job::LyricsHits{{}, true});
    app.jobs_tx.send(job::LyricsFailed{"가사 검색 실패: x"});
    app.apply_job_events();
    EXPECT_EQ(app.lyrics_status, "가사 검색 실패: x");
}

TEST(App, blank_lyrics_query_starts_nothing) {
    App app(quiet_environment());
    app.lyrics_query = " \t\u3000";
    app.lyrics_status = "before";
    app.start_lyrics_search(false);
    EXPECT_FALSE(app.lyrics_searching);
    EXPECT_EQ(app.lyrics_status, "before");
}

TEST(App, loads_a_file_with_its_lyrics_beside_it) {
    test_support::TempDir dir;
    std::vector<float> samples(2 * 8000, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "노래.wav", samples, 2, 8000));
    std::ofstream(dir / "노래.lrc") << "[00:01.00]첫 줄\n";

    App app(quiet_environment());
    app.load_file(dir / "노래.wav");
    EXPECT_EQ(app.busy, std::optional<std::string>("곡 불러오는 중…"));
    apply_when_ready(app, [&] { return app.lyrics.has_value(); });
    ASSERT_TRUE(app.track);
    EXPECT_EQ(app.title, "노래");
    EXPECT_FALSE(app.busy);
    ASSERT_TRUE(app.lyrics);
    EXPECT_EQ(app.lyrics->lines.at(0).text, "첫 줄");
    EXPECT_EQ(app.lyrics_status, "파일에서 가사를 불러왔어요");
    EXPECT_FALSE(app.lyrics_searching);  // the file beside the song replaces the search
}

TEST(App, a_song_file_with_notes_plays_its_audio_with_its_lyrics_and_notes) {
    test_support::TempDir dir;
    std::vector<float> samples(2 * 8000, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "a.wav", samples, 2, 8000));
    const std::string notes = "#TITLE:제목\n#ARTIST:가수\n#MP3:a.wav\n#BPM:150\n: 0 4 0 아\n: 4 4 2 리\nE\n";
    struct Case {
        const char* name;
        std::filesystem::path opened;  // the song file itself, or the audio with the song file beside it
        std::string title;
    };
    std::ofstream(dir / "a.txt") << notes;
    const std::vector<Case> cases = {{"song file opened", dir / "a.txt", "가수 - 제목"},
                                     {"song file beside the audio", dir / "a.wav", "a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app(quiet_environment());
        app.load_file(c.opened);
        apply_when_ready(app, [&] { return app.lyrics.has_value(); });
        ASSERT_TRUE(app.track);
        EXPECT_EQ(app.title, c.title);
        ASSERT_TRUE(app.lyrics);
        EXPECT_EQ(app.lyrics->lines.at(0).text, "아리");
        EXPECT_EQ(app.lyrics->notes.size(), 2u);
        EXPECT_FALSE(app.lyrics_searching);
    }
    // A song file whose audio is missing says so and keeps what played.
    std::ofstream(dir / "b.txt") << "#MP3:gone.mp3\n#BPM:150\n: 0 4 0 a\n";
    App app(quiet_environment());
    app.load_file(dir / "b.txt");
    apply_when_ready(app, [&] { return !app.busy; });
    EXPECT_FALSE(app.track);
    EXPECT_EQ(app.status, std::optional<std::string>("곡 파일의 음악을 찾을 수 없어요: gone.mp3"));
}

TEST(App, failed_decode_keeps_the_previous_song) {
    test_support::TempDir dir;
    App app(quiet_environment());
    auto previous = track_of_seconds(5.0);
    app.track = previous;
    app.title = "before";
    app.load_file(dir / "missing.mp3");
    apply_when_ready(app, [&] { return !app.busy; });
    EXPECT_FALSE(app.busy);
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->rfind("파일을 열 수 없어요: ", 0), 0u);
    EXPECT_EQ(app.track, previous);
    EXPECT_EQ(app.title, "before");
}

TEST(App, a_file_cut_short_plays_what_decoded_and_says_so) {
    test_support::TempDir dir;
    std::vector<float> samples(2 * 2 * 8000, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "cut.wav", samples, 2, 8000));
    // Cut in the middle of a packet, like an interrupted copy.
    std::filesystem::resize_file(dir / "cut.wav", std::filesystem::file_size(dir / "cut.wav") * 6 / 10);

    App app(quiet_environment());
    app.load_file(dir / "cut.wav");
    apply_when_ready(app, [&] { return app.track != nullptr; });
    ASSERT_TRUE(app.track);
    EXPECT_EQ(app.title, "cut");
    EXPECT_GT(app.track_length_s(), 1.0);
    EXPECT_LT(app.track_length_s(), 1.5);
    EXPECT_TRUE(app.shared->playing.load());
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->rfind("파일을 끝까지 읽지 못했어요: ", 0), 0u) << *app.status;
}

TEST(App, dropped_files_split_by_extension) {
    test_support::TempDir dir;
    std::ofstream(dir / "a.LRC") << "[00:02.00]x\n";
    std::ofstream(dir / "b.txt") << "not audio\n";
    App app(quiet_environment());
    app.take_dropped_files({{dir / "a.LRC"}, {dir / "b.txt"}});
    // The .txt file went to the decoder as audio.
    EXPECT_EQ(app.busy, std::optional<std::string>("곡 불러오는 중…"));
    apply_when_ready(app, [&] { return !app.busy && app.lyrics; });
    ASSERT_TRUE(app.lyrics);
    EXPECT_TRUE(app.lyrics->synced);
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->rfind("지원하지 않는 파일 형식이에요: ", 0), 0u);
}

TEST(App, space_and_end_of_song) {
    App app(quiet_environment());
    app.apply_space_shortcut(true);
    EXPECT_FALSE(app.shared->playing.load());  // no track: nothing to toggle
    app.track = track_of_seconds(1.0);
    app.apply_space_shortcut(true);
    EXPECT_TRUE(app.shared->playing.load());
    app.apply_space_shortcut(false);
    EXPECT_TRUE(app.shared->playing.load());

    app.shared->ended.store(true);
    app.shared->position_s.store(1.0f);
    app.apply_end_of_song_rewind();
    EXPECT_FALSE(app.shared->ended.load());
    EXPECT_FLOAT_EQ(app.shared->position_s.load(), 0.0f);
}

// With no sound server at start, the engine's failure used to vanish when a song was loaded, and
// the song looked as if it played. The failure stays, and the playback row says "재생".
TEST(App, a_song_loaded_without_an_engine_keeps_the_engine_failure) {
    test_support::TempDir dir;
    std::vector<float> samples(2 * 800, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "x.wav", samples, 2, 8000));
    App app(quiet_environment());
    ASSERT_EQ(app.status, std::optional<std::string>("no device"));
    app.load_file(dir / "x.wav");
    EXPECT_EQ(app.status, std::optional<std::string>("no device"));
    apply_when_ready(app, [&] { return app.track != nullptr; });
    ASSERT_TRUE(app.track);
    EXPECT_EQ(app.status, std::optional<std::string>("no device"));
    EXPECT_FALSE(app.engine);
}

// A named pipe called *.lrc, dropped or lying beside a song, used to hold the window for good. The
// read now runs on a job that refuses anything but a regular file.
TEST(App, a_pipe_named_like_lyrics_never_blocks) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "x.lrc").c_str(), 0600), 0);
    std::vector<float> samples(2 * 800, 0.1f);
    ASSERT_TRUE(test_support::write_wav(dir / "x.wav", samples, 2, 8000));
    for (bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside the song" : "dropped");
        App app(no_engine_environment());
        app.status.reset();
        if (beside)
            app.load_file(dir / "x.wav");
        else
            app.take_dropped_files({{dir / "x.lrc"}});
        apply_when_ready(app, [&] { return app.status.has_value(); });
        EXPECT_EQ(app.status, std::optional<std::string>("가사 파일을 열 수 없어요: 일반 파일이 아니에요"));
        EXPECT_FALSE(app.lyrics);
    }
}

// Each track brings the lyrics file found beside it when its load started; once a song is shown, a
// load started before it (and finishing after it) is dropped.
TEST(App, every_track_gets_its_own_lyrics_file) {
    test_support::TempDir dir;
    std::ofstream(dir / "long.lrc") << "[00:01.00]long song\n";
    App app(quiet_environment());
    auto short_song = track_of_seconds(1.0);
    auto long_song = track_of_seconds(300.0);
    app.lyrics_query = "   ";
    // The long song (started second, with lyrics beside it) finishes first.
    app.jobs_tx.send(job::TrackLoaded{long_song, " ", dir / "long.lrc", 2});
    app.jobs_tx.send(job::TrackLoaded{short_song, " ", std::nullopt, 1});
    apply_when_ready(app, [&] { return app.lyrics.has_value(); });
    EXPECT_EQ(app.track, long_song);
    ASSERT_TRUE(app.lyrics);
    EXPECT_EQ(app.lyrics->lines.at(0).text, "long song");

    // In start order, each song still gets only its own lyrics.
    App again(quiet_environment());
    again.jobs_tx.send(job::TrackLoaded{short_song, " ", std::nullopt, 1});
    again.apply_job_events();
    EXPECT_EQ(again.track, short_song);
    EXPECT_FALSE(again.lyrics);
    again.jobs_tx.send(job::TrackLoaded{long_song, " ", dir / "long.lrc", 2});
    apply_when_ready(again, [&] { return again.lyrics.has_value(); });
    EXPECT_EQ(again.track, long_song);
    ASSERT_TRUE(again.lyrics);
    EXPECT_EQ(again.lyrics->lines.at(0).text, "long song");
}

// Answers and file reads that belong to an earlier song or an earlier request are dropped.
TEST(App, stale_lyrics_results_are_dropped) {
    test_support::TempDir dir;
    std::ofstream(dir / "early.lrc") << "[00:01.00]early\n";
    LrcHit synced;
    synced.duration = 1.0;
    synced.synced_lyrics = "[00:01.00]old song";

    App app(no_engine_environment());
    app.track = track_of_seconds(1.0);
    app.status.reset();
    app.lyrics_query = "old";
    app.start_lyrics_search(true);  // fails soon (closed port); its answer comes after the new song
    const std::uint64_t old_search = app.lyrics_search_serial;
    // A lyrics file read started before the song arrives is overtaken by the song.
    app.load_lyrics_file(dir / "early.lrc");
    const std::uint64_t early_read = app.lyrics_file_serial;
    app.jobs_tx.send(job::TrackLoaded{track_of_seconds(1.0), " ", std::nullopt, 0});  // blank: no search
    app.apply_job_events();
    // Whenever the read itself arrives, it changes nothing now; nor does an answer of the previous
    // song's search.
    app.jobs_tx.send(job::LyricsFileRead{Lyrics{{{1.0, "early"}}, true}, early_read});
    app.jobs_tx.send(job::LyricsHits{{synced}, true, old_search});
    app.jobs_tx.send(job::LyricsFailed{"가사 검색 실패: old", old_search});
    for (int i = 0; i < 50; ++i) {  // the real read and search have time to arrive and be dropped
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.apply_job_events();
    }
    EXPECT_FALSE(app.lyrics);
    EXPECT_TRUE(app.lyric_hits.empty());
    EXPECT_FALSE(app.lyrics_searching);
    EXPECT_NE(app.lyrics_status, "가사 검색 실패: old");
    EXPECT_FALSE(app.status);

    // The answer of the current search is applied.
    app.jobs_tx.send(job::LyricsHits{{synced}, true, app.lyrics_search_serial});
    app.apply_job_events();
    ASSERT_TRUE(app.lyrics);
    EXPECT_EQ(app.lyrics->lines.at(0).text, "old song");
}

TEST(App, video_search_without_ytdlp_sets_no_busy_text) {
    App app(quiet_environment());
    app.start_video_search("아리랑 inst");
    EXPECT_FALSE(app.busy);
}

// Losing the output device mid-song used to leave the window "playing" in silence with a line on
// stderr only. Now the window says so and moves to the system default device at the same position.
TEST(App, a_lost_output_device_moves_to_the_system_default_at_the_same_position) {
    struct Started {
        std::optional<std::string> output;
        std::shared_ptr<std::atomic<bool>> lost;
        CommandReceiver commands;
    };
    auto started = std::make_shared<std::vector<Started>>();
    bool default_works = true;
    AppEnvironment env;
    env.start_engine =
        [started, &default_works](
            std::shared_ptr<EngineShared>, const std::optional<std::string>&,
            const std::optional<std::string>& output) -> tl::expected<std::unique_ptr<Engine>, std::string> {
        if (!output && !default_works) return tl::unexpected(std::string("출력 장치를 찾을 수 없어요"));
        auto [tx, rx] = make_command_channel();
        auto lost = std::make_shared<std::atomic<bool>>(false);
        started->push_back(Started{output, lost, std::move(rx)});
        return std::make_unique<Engine>(std::move(tx), nullptr, nullptr, std::nullopt, lost);
    };
    App app(std::move(env));
    app.output_device = "헤드폰";
    app.restart_engine();
    app.track = track_of_seconds(60.0);
    app.shared->playing.store(true);
    app.shared->position_s.store(42.5f);

    app.watch_output_device();  // nothing lost yet
    ASSERT_EQ(started->size(), 2u);
    started->back().lost->store(true);
    app.watch_output_device();

    ASSERT_EQ(started->size(), 3u);
    EXPECT_EQ(started->back().output, std::nullopt);  // the system default
    EXPECT_FALSE(app.output_device);
    ASSERT_TRUE(app.engine);
    EXPECT_EQ(app.status, std::optional<std::string>("출력 장치 연결이 끊겨서 시스템 기본 장치로 바꿨어요"));
    EXPECT_TRUE(app.shared->playing.load());
    EngineCommand command;
    ASSERT_EQ(started->back().commands.try_receive(command), CommandReceiver::Status::Command);
    ASSERT_TRUE(std::holds_alternative<LoadCommand>(command));
    EXPECT_DOUBLE_EQ(std::get<LoadCommand>(command).start_s, 42.5);

    // The default device goes away too: shown, not retried every frame.
    started->back().lost->store(true);
    app.watch_output_device();
    EXPECT_EQ(started->size(), 3u);
    EXPECT_FALSE(app.engine);
    EXPECT_EQ(app.status,
              std::optional<std::string>("출력 장치 연결이 끊겼어요: 시스템 기본 장치도 쓸 수 없어요"));

    // A chosen device lost while no default exists: the failure is shown.
    app.output_device = "헤드폰";
    app.restart_engine();
    default_works = false;
    started->back().lost->store(true);
    app.watch_output_device();
    EXPECT_FALSE(app.engine);
    EXPECT_EQ(app.status,
              std::optional<std::string>("출력 장치 연결이 끊겼어요: 출력 장치를 찾을 수 없어요"));
}
