#include "ytdlp/search.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

using ytdlp_test::FakeYtdlp;
using ytdlp_test::write_file;

const std::vector<std::string> FIXED_ARGS = {"--encoding",  "utf-8",         "--flat-playlist",
                                             "--dump-json", "--no-warnings", "--no-playlist"};

TEST(SearchVideos, reads_only_lines_that_are_one_object_with_a_string_id) {
    test_support::TempDir dir;
    const std::string listing =
        "{\"id\": \"abc\", \"title\": null, \"uploader\": \"U\", \"duration\": 187}\n"
        "{\"id\": 5, \"title\": \"number id\"}\n"
        "[{\"id\": \"in an array\"}]\n"
        "\n"
        "plain text\n"
        "\"just a string\"\n"
        "{\"id\": \"e\", \"channel\": \"\", \"uploader\": \"U2\", \"title\": \"T\", \"duration\": 1.5}\n"
        "{\"id\": \"dup\", \"id\": \"dup2\"}\n"
        "{\"id\": \"two\"} {\"id\": \"values\"}\n"
        "{\"id\": \"crlf\", \"title\": \"노래\", \"channel\": 7, \"uploader\": \"U3\", \"duration\": "
        "\"3\"}\r\n"
        "  {\"id\": \"spaced\", \"title\": [\"x\"]}  \n"
        "{\"id\": \"bad\xff\"}";
    write_file(dir / "listing", listing);
    FakeYtdlp fake(dir / "bin", "cat '" + (dir / "listing").string() + "'");

    auto hits = search_videos(fake.path(), "노래 inst");
    ASSERT_TRUE(hits.has_value()) << hits.error();

    struct Expected {
        std::string id, title, channel;
        std::optional<double> duration;
    };
    const Expected expected[] = {
        {"abc", "(제목 없음)", "U", 187.0},
        {"e", "T", "", 1.5},
        {"crlf", "노래", "U3", std::nullopt},
        {"spaced", "(제목 없음)", "", std::nullopt},
        {"bad\uFFFD", "(제목 없음)", "", std::nullopt},
    };
    ASSERT_EQ(hits->size(), std::size(expected));
    for (size_t i = 0; i < hits->size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const YtHit& hit = (*hits)[i];
        EXPECT_EQ(hit.id, expected[i].id);
        EXPECT_EQ(hit.title, expected[i].title);
        EXPECT_EQ(hit.channel, expected[i].channel);
        EXPECT_EQ(hit.duration, expected[i].duration);
    }
    EXPECT_EQ(fake.python_io_encoding(), "utf-8");
}

TEST(SearchVideos, passes_links_unchanged_and_searches_everything_else) {
    test_support::TempDir dir;
    // A program path with a space must reach the system as one path.
    FakeYtdlp fake(dir / "yt dlp folder", "exit 0");
    struct Case {
        std::string query;
        std::string target;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=x", "https://www.youtube.com/watch?v=x"},
        {"http://example.com/a b", "http://example.com/a b"},
        {"HTTPS://www.youtube.com/watch?v=x", "ytsearch15:HTTPS://www.youtube.com/watch?v=x"},
        {"it's \"quoted\" $HOME; ls", "ytsearch15:it's \"quoted\" $HOME; ls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto hits = search_videos(fake.path(), c.query);
        ASSERT_TRUE(hits.has_value()) << hits.error();
        EXPECT_TRUE(hits->empty());
        std::vector<std::string> args = FIXED_ARGS;
        args.push_back(c.target);
        EXPECT_EQ(fake.args(), args);
    }
}

TEST(SearchVideos, turns_failures_into_messages) {
    test_support::TempDir dir;
    FakeYtdlp failing(
        dir / "failing",
        "echo '{\"id\": \"ignored\"}'; printf 'ERROR: one\\nERROR: no network\\n  \\n' >&2; exit 1");
    FakeYtdlp silent(dir / "silent", "exit 2");
    struct Case {
        std::filesystem::path program;
        std::string message;
    };
    const Case cases[] = {
        {failing.path(), "yt-dlp 오류: ERROR: no network"},
        {silent.path(), "yt-dlp 오류: 알 수 없는 오류"},
        {dir / "missing" / "yt-dlp", std::string("yt-dlp 실행 실패: ") + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto hits = search_videos(c.program, "q");
        ASSERT_FALSE(hits.has_value());
        EXPECT_EQ(hits.error(), c.message);
    }
}

}  // namespace
