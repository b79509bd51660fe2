// The App's song folder without a window: folders kept with the settings, the scan on a job at
// once and again after the rescan interval, searches on the window's connection, hits reserved
// like files, song numbers kept by the next run, and a damaged database made anew with one line.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const bool offline = [] {
    setenv("TUNEVOX_LYRICS_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_RELEASES_URL", "http://127.0.0.1:9", 1);
    setenv("TUNEVOX_VIDEO_URL", "http://127.0.0.1:9", 1);
    return true;
}();

AppEnvironment folder_environment(const test_support::TempDir& dir) {
    AppEnvironment env;
    env.start_engine =
        [](std::shared_ptr<EngineShared>, const std::optional<std::string>&,
           const std::optional<std::string>&) -> tl::expected<std::unique_ptr<Engine>, std::string> {
        return tl::unexpected(std::string("no device"));
    };
    env.config_dir = dir / "config";
    env.state_dir = dir / "state";
    env.song_library_file = dir / "data" / SONG_LIBRARY_FILE_NAME;
    return env;
}

void song(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(test_support::write_wav(path, std::vector<float>(1600, 0.1f), 2, 8000));
}

// Runs the frame updates at now until the scan that is due has ended (bounded wait).
bool scan_at(App& app, Clock::time_point now) {
    app.update_queue_and_memory(now);
    for (int i = 0; i < 1000 && app.song_folder.scanning; ++i) {
        std::this_thread::sleep_for(5ms);
        app.apply_job_events();
    }
    return !app.song_folder.scanning;
}

std::vector<SongHit> search(App& app, const std::string& query) {
    app.song_folder.query = query;
    app.search_song_folder();
    return app.song_folder.hits;
}

}  // namespace

TEST(AppSongFolder, scans_searches_reserves_and_keeps_numbers_for_the_next_run) {
    test_support::TempDir dir;
    song(dir / "songs" / "아리랑.wav");
    song(dir / "songs" / "민요" / "봄날.wav");
    const Clock::time_point t0 = Clock::now();
    std::int64_t number = 0;
    {
        App app(folder_environment(dir));
        EXPECT_TRUE(search(app, "ㅇㄹㄹ").empty()) << "nothing before the first scan";
        app.add_song_folder(dir / "songs" / "." / "");
        app.add_song_folder(dir / "songs");
        EXPECT_EQ(app.song_folder.folders.size(), 1u) << "the same folder twice";
        EXPECT_TRUE(app.song_folder.message);
        ASSERT_TRUE(scan_at(app, t0));
        EXPECT_EQ(app.song_folder.song_count, 2u);
        const auto hits = search(app, "ㅇㄹㄹ");
        ASSERT_EQ(hits.size(), 1u);
        number = hits[0].number;
        // A song playing, so the reservation waits its turn in the list.
        auto playing = std::make_shared<DecodedTrack>();
        playing->left.assign(1000, 0.0f);
        playing->right = playing->left;
        playing->sample_rate = 1000;
        app.track = playing;
        app.reserve_file(hits[0].path);
        ASSERT_EQ(app.queue.entries().size(), 1u);
        EXPECT_EQ(app.queue.entries()[0].title, "아리랑");

        // A file added in the folder shows after the next periodic scan, not before it is due.
        song(dir / "songs" / "새 노래.wav");
        app.update_queue_and_memory(t0 + 1s);
        EXPECT_FALSE(app.song_folder.scanning);
        ASSERT_TRUE(scan_at(app, t0 + SONG_RESCAN_INTERVAL + 1s));
        EXPECT_EQ(app.song_folder.song_count, 3u);
        app.save_now();
    }
    App again(folder_environment(dir));
    ASSERT_EQ(again.song_folder.folders, std::vector<fs::path>{dir / "songs"});
    ASSERT_TRUE(scan_at(again, Clock::now()));
    const auto hits = search(again, std::to_string(number));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].title, "아리랑");

    again.remove_song_folder(0);
    ASSERT_TRUE(scan_at(again, Clock::now()));
    EXPECT_EQ(again.song_folder.song_count, 0u);
    EXPECT_TRUE(search(again, "아리랑").empty());
}

TEST(AppSongFolder, a_damaged_database_is_made_anew_with_one_line) {
    test_support::TempDir dir;
    song(dir / "songs" / "아리랑.wav");
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / SONG_LIBRARY_FILE_NAME, std::ios::binary) << std::string(10000, 'x');
    App app(folder_environment(dir));
    app.add_song_folder(dir / "songs");
    ASSERT_TRUE(scan_at(app, Clock::now()));
    ASSERT_TRUE(app.song_folder.message);
    EXPECT_EQ(app.song_folder.message->find('\n'), std::string::npos);
    EXPECT_NE(app.song_folder.message->find("새로"), std::string::npos);
    EXPECT_EQ(search(app, "아리랑").size(), 1u);
}

TEST(AppSongFolder, without_a_database_file_nothing_is_scanned) {
    test_support::TempDir dir;
    song(dir / "songs" / "아리랑.wav");
    AppEnvironment env = folder_environment(dir);
    env.song_library_file.reset();
    App app(std::move(env));
    app.add_song_folder(dir / "songs");
    app.update_queue_and_memory(Clock::now());
    EXPECT_FALSE(app.song_folder.scanning);
    EXPECT_FALSE(fs::exists(dir / "data"));
}
