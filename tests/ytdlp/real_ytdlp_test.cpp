// Debian's own yt-dlp against a server of the test on 127.0.0.1: its generic extractor takes a
// link to a media file, so the real program exercises the search and download command lines.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/local_http_server.h"
#include "support/wav_writer.h"
#include "ytdlp/download.h"
#include "ytdlp/fake_ytdlp.h"
#include "ytdlp/search.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpRoute;
using ytdlp_test::ScopedEnv;

const fs::path REAL_YTDLP = "/usr/bin/yt-dlp";

TEST(RealYtdlp, searches_a_link_and_downloads_into_the_cache) {
    if (!fs::exists(REAL_YTDLP)) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    test_support::TempDir dir;
    // Two seconds of AAC in MP4, made by the ffmpeg command-line program.
    auto made = run_process(
        ProcessRequest{"ffmpeg",
                       {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a",
                        "aac", (dir / "tone.m4a").string()},
                       {},
                       {}});
    if (!made || made->exit_code != 0) GTEST_SKIP() << "ffmpeg cannot make the fixture";
    const std::string audio = ytdlp_test::read_file(dir / "tone.m4a");

    // The generic extractor takes a response whose type is audio as the media itself.
    const std::vector<std::pair<std::string, std::string>> audio_type = {{"Content-Type", "audio/mp4"}};
    test_support::LocalHttpServer server({HttpRoute{"/tone.m4a", 200, audio, audio_type, false},
                                          HttpRoute{"/watch", 200, audio, audio_type, false}});
    ASSERT_TRUE(server.started()) << server.error();

    // A "%" in the data folder must reach the file system literally, not as a template field.
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "data %(id)s 100%").string());
    // This yt-dlp names a directly linked file's format by the extension in the link's path, and
    // the download asks for m4a: a host ending in "/tone.m4a?" gives the watch address
    // ".../tone.m4a?/watch?v=<id>", which the server answers with the file.
    ScopedEnv video_host("TUNEVOX_VIDEO_URL", server.base_url() + "/tone.m4a?");

    auto hits = search_videos(REAL_YTDLP, server.base_url() + "/tone.m4a");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, "tone");
    EXPECT_EQ((*hits)[0].title, "tone");

    std::vector<int> percents;
    auto file = download_audio(REAL_YTDLP, "a-B_9", [&](int percent) { percents.push_back(percent); });
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(*file, dir / "data %(id)s 100%" / "tunevox" / "cache" / "a-B_9.m4a");
    EXPECT_EQ(ytdlp_test::read_file(*file), audio);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    bool asked_for_the_video = false;
    for (const auto& request : server.requests())
        asked_for_the_video |= request.target == "/tone.m4a?/watch?v=a-B_9";
    EXPECT_TRUE(asked_for_the_video);
}

TEST(RealYtdlp, a_pasted_link_to_another_site_downloads_that_page) {
    if (!fs::exists(REAL_YTDLP)) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    test_support::TempDir dir;
    auto made = run_process(
        ProcessRequest{"ffmpeg",
                       {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a",
                        "aac", (dir / "tone.m4a").string()},
                       {},
                       {}});
    if (!made || made->exit_code != 0) GTEST_SKIP() << "ffmpeg cannot make the fixture";
    const std::string audio = ytdlp_test::read_file(dir / "tone.m4a");
    // A web page with the song in an audio element, as many sites that are not YouTube have.
    const std::string page =
        "<!DOCTYPE html><html><head><title>노래 페이지</title></head><body>"
        "<audio controls><source src=\"/media/tone.m4a\" type=\"audio/mp4\"></audio></body></html>";
    test_support::LocalHttpServer server(
        {HttpRoute{"/songs/song.html", 200, page, {{"Content-Type", "text/html; charset=utf-8"}}, false},
         HttpRoute{"/media/tone.m4a", 200, audio, {{"Content-Type", "audio/mp4"}}, false}});
    ASSERT_TRUE(server.started()) << server.error();
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    // Nothing may be asked of the video site: its host is a closed port.
    ScopedEnv video_host("TUNEVOX_VIDEO_URL", std::string("http://127.0.0.1:9"));

    std::vector<YtdlpNotice> notices;
    YtdlpRun run{REAL_YTDLP, std::nullopt, nullptr, [&](const YtdlpNotice& n) { notices.push_back(n); }};
    const std::string link = server.base_url() + "/songs/song.html";
    auto hits = search_videos(run, link);
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    const YtHit hit = (*hits)[0];
    EXPECT_EQ(hit.webpage_url, link);
    EXPECT_FALSE(hit.extractor.empty());
    EXPECT_NE(hit.extractor, "Youtube");

    auto file = download_audio(run, hit);
    ASSERT_TRUE(file.has_value()) << file.error();
    // The cache name carries the extractor, so a YouTube video with the same id cannot collide.
    EXPECT_EQ(*file, cache_file_path(hit));
    EXPECT_NE(*file, cache_file_path(hit.id));
    EXPECT_EQ(ytdlp_test::read_file(*file), audio);
    bool asked_for_the_page = false;
    for (const auto& request : server.requests()) {
        asked_for_the_page |= request.target == "/songs/song.html";
        EXPECT_EQ(request.target.find("/watch"), std::string::npos) << request.target;
    }
    EXPECT_TRUE(asked_for_the_page);
    // The generic extractor's own "falling back" warning is not worth a line in the picker.
    EXPECT_TRUE(notices.empty()) << notices[0].text;
}

}  // namespace
