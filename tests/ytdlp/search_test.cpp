/*
 * Tests search_videos by running it against small shell programs written by FakeYtdlp, whose body
 * decides what reaches standard output and error and the exit code, and which records the
 * arguments it was given. Each test pins one part of the contract: which JSON lines become YtHit
 * values, how the query becomes the last argument after FIXED_ARGS, how failures become messages,
 * how a JsRuntime adds options and warnings become YtdlpNotice callbacks, and how a cancel flag
 * ends the child. YtdlpRun carries the program, optional runtime, cancel flag and notice callback,
 * and the overload taking only a path is used where none of these matter.
 */
#include "ytdlp/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::write_file;

// No "--no-warnings": the warnings are read for the picker's notice.
const std::vector<std::string> FIXED_ARGS = {"--ignore-config", "--encoding",  "utf-8",
                                             "--flat-playlist", "--dump-json", "--no-playlist"};

TEST(SearchVideos, reads_only_lines_that_are_one_object_with_a_string_id) {
    test_support::TempDir dir;
    // Only five lines survive, in input order: a number id, an array, a blank line, plain text, a
    // bare string, a duplicated key and two objects on one line are all dropped. Leading and
    // trailing spaces and a CRLF ending are allowed, and the last line needs no newline.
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
    // cat passes the listing through byte for byte, so the CRLF and the invalid 0xFF byte reach
    // the parser as written.
    FakeYtdlp fake(dir / "bin", "cat '" + (dir / "listing").string() + "'");

    auto hits = search_videos(fake.path(), "노래 inst");
    ASSERT_TRUE(hits.has_value()) << hits.error();

    struct Expected {
        std::string id, title, channel;
        std::optional<double> duration;
    };
    // A title that is null or not a string becomes the placeholder; a string channel wins even
    // when empty (e), otherwise a string uploader is used (abc, crlf); a duration must be a JSON
    // number, so "3" gives none; the invalid byte becomes U+FFFD.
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
    // The child sees a UTF-8 Python I/O encoding, so titles such as the Korean one arrive as
    // UTF-8.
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
        // The body prints nothing and exits 0, which is a successful search with no hits.
        EXPECT_TRUE(hits->empty());
        std::vector<std::string> args = FIXED_ARGS;
        args.push_back(c.target);
        EXPECT_EQ(fake.args(), args);
    }
}

TEST(SearchVideos, turns_failures_into_messages) {
    test_support::TempDir dir;
    // The message takes the last non-blank stderr line, so "ERROR: no network" wins over "ERROR:
    // one" and the trailing blank line is skipped; the JSON line on stdout is ignored once the
    // exit code is nonzero.
    FakeYtdlp failing(
        dir / "failing",
        "echo '{\"id\": \"ignored\"}'; printf 'ERROR: one\\nERROR: no network\\n  \\n' >&2; exit 1");
    FakeYtdlp silent(dir / "silent", "exit 2");
    struct Case {
        std::filesystem::path program;
        std::string message;
    };
    // A silent nonzero exit gets the fixed fallback text, and a program that cannot be found
    // reports the start failure with strerror of ENOENT.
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

TEST(SearchVideos, hits_keep_the_page_address_and_the_extractor) {
    test_support::TempDir dir;
    // A flat search entry names its extractor in "ie_key" and its page in "url"; a full entry (a
    // pasted link) in "extractor_key" and "webpage_url".
    const std::string listing =
        "{\"id\": \"yt1\", \"ie_key\": \"Youtube\", \"url\": \"https://www.youtube.com/watch?v=yt1\"}\n"
        "{\"id\": \"v9\", \"extractor_key\": \"Vimeo\", \"extractor\": \"vimeo\", \"webpage_url\": "
        "\"https://vimeo.com/9\", \"url\": \"https://cdn.example/9.mp4\"}\n"
        "{\"id\": \"g\", \"extractor\": \"generic\", \"webpage_url\": \"\", \"url\": \"http://h/g.m4a\"}\n"
        "{\"id\": \"bare\"}\n";
    write_file(dir / "listing", listing);
    FakeYtdlp fake(dir / "bin", "cat '" + (dir / "listing").string() + "'");
    auto hits = search_videos(fake.path(), "https://vimeo.com/9");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    struct Expected {
        std::string id, webpage_url, extractor;
    };
    // The page comes from "webpage_url" and falls back to "url" when it is missing or empty (g);
    // the extractor comes from "extractor_key", then "ie_key", then "extractor" (g); an entry with
    // none of them keeps empty strings.
    const Expected expected[] = {
        {"yt1", "https://www.youtube.com/watch?v=yt1", "Youtube"},
        {"v9", "https://vimeo.com/9", "Vimeo"},
        {"g", "http://h/g.m4a", "generic"},
        {"bare", "", ""},
    };
    ASSERT_EQ(hits->size(), std::size(expected));
    for (size_t i = 0; i < hits->size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ((*hits)[i].webpage_url, expected[i].webpage_url);
        EXPECT_EQ((*hits)[i].extractor, expected[i].extractor);
    }
}

TEST(SearchVideos, passes_the_runtime_and_reports_what_yt_dlp_warned_of) {
    test_support::TempDir dir;
    const std::string runtime_warning =
        "echo 'WARNING: [youtube] No supported JavaScript runtime could be found. YouTube extraction "
        "without a JS runtime has been deprecated, and some formats may be missing.' >&2; ";
    const std::string bot_error =
        "echo \"ERROR: [youtube] abc: Sign in to confirm you're not a bot. Use --cookies-from-browser\" "
        ">&2; ";
    const std::string hit = "echo '{\"id\": \"abc\"}'";
    struct Case {
        std::string name;
        std::string body;
        std::optional<JsRuntime> runtime;
        std::vector<std::string> runtime_args;
        std::optional<std::string> notice_start;  // the notice's first words, if one is expected
        bool offer_update;
        bool succeeds;
    };
    // A deno path with a space stays one argument as "deno:path"; node is preceded by
    // "--no-js-runtimes" so it replaces the default list. Of the warnings, only the
    // missing-runtime one becomes a notice, and a bot-check error takes its place as the single
    // notice, both offering an update.
    const Case cases[] = {
        {"deno, quiet",
         hit,
         JsRuntime{"deno", "/opt/deno dir/deno"},
         {"--js-runtimes", "deno:/opt/deno dir/deno"},
         std::nullopt,
         false,
         true},
        {"node replaces the defaults",
         hit,
         JsRuntime{"node", "/usr/bin/node"},
         {"--no-js-runtimes", "--js-runtimes", "node:/usr/bin/node"},
         std::nullopt,
         false,
         true},
        {"no runtime: the warning is shown",
         runtime_warning + hit,
         std::nullopt,
         {},
         "자바스크립트 런타임이 없어",
         true,
         true},
        {"bot check wins over the runtime warning",
         runtime_warning + bot_error + "exit 1",
         std::nullopt,
         {},
         "유튜브가 로봇인지",
         true,
         false},
        {"other warnings stay quiet",
         "echo 'WARNING: [youtube] Falling back to generic n function' >&2; " + hit,
         std::nullopt,
         {},
         std::nullopt,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeYtdlp fake(dir / "bin", c.body);
        std::vector<YtdlpNotice> notices;
        YtdlpRun run{fake.path(), c.runtime, nullptr, [&](const YtdlpNotice& n) { notices.push_back(n); }};
        auto hits = search_videos(run, "노래");
        EXPECT_EQ(hits.has_value(), c.succeeds);
        // The error is read only when the search failed, since error() on a value would be
        // invalid.
        if (!c.succeeds && !hits) {
            EXPECT_TRUE(hits.error().starts_with("yt-dlp 오류: ERROR: [youtube] abc: Sign in"))
                << hits.error();
        }
        // Runtime options sit after the encoding options and before the listing options, the query
        // last.
        std::vector<std::string> args = {"--ignore-config", "--encoding", "utf-8"};
        args.insert(args.end(), c.runtime_args.begin(), c.runtime_args.end());
        for (const char* arg : {"--flat-playlist", "--dump-json", "--no-playlist", "ytsearch15:노래"})
            args.push_back(arg);
        EXPECT_EQ(fake.args(), args);
        if (c.notice_start) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_TRUE(notices[0].text.starts_with(*c.notice_start)) << notices[0].text;
            EXPECT_EQ(notices[0].offer_update, c.offer_update);
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
}

TEST(SearchVideos, a_yt_dlp_that_cannot_start_offers_the_install_again) {
    test_support::TempDir dir;
    // The file starts with the ELF magic byte but is not a program this machine can run, so
    // starting it fails rather than yt-dlp reporting an error.
    ytdlp_test::write_file(dir / "yt-dlp",
                           "\x7f"
                           "ELF but for another machine");
    fs::permissions(dir / "yt-dlp", fs::perms::owner_all);
    std::vector<YtdlpNotice> notices;
    YtdlpRun run{dir / "yt-dlp", std::nullopt, nullptr, [&](const YtdlpNotice& n) { notices.push_back(n); }};
    auto hits = search_videos(run, "q");
    ASSERT_FALSE(hits.has_value());
    EXPECT_TRUE(hits.error().starts_with("yt-dlp 실행 실패: ")) << hits.error();
    // A start failure also sends one notice offering the update, so a damaged download can be
    // replaced.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].offer_update);
}

TEST(SearchVideos, cancel_ends_the_child_at_once) {
    test_support::TempDir dir;
    // The body marks that it started, then sleeps far longer than the time limit below.
    FakeYtdlp fake(dir / "bin", "echo started > '" + (dir / "started").string() + "'; sleep 30");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        while (!fs::exists(dir / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto hits = search_videos(YtdlpRun{fake.path(), std::nullopt, cancel, {}}, "q");
    canceller.join();
    ASSERT_FALSE(hits.has_value());
    EXPECT_EQ(hits.error(), YTDLP_CANCELLED);
    // Returning well within 10 s of a 30 s sleep shows the child was ended, not waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
