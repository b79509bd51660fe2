// The lyrics search client against a Python HTTP server on 127.0.0.1 that the test starts; every
// answer the service could give is served under its own query.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyrics/lyrics_search.h"
#include "support/local_http_server.h"

using test_support::HttpRoute;
using test_support::LocalHttpServer;

namespace {

// Two hits. The first has unknown keys, "id" and "extra", whose values include a nested numeric
// "trackName". The test expects 2 hits, so that nested value must be skipped rather than rejected
// the way the top-level number in "number-title" is. The second hit lacks most fields, so they
// must come back empty.
const std::string NORMAL_BODY = R"([
  {"id": 1, "trackName": "좋은 날", "artistName": "아이유", "albumName": "Real", "duration": 187.9,
   "instrumental": false, "plainLyrics": "a\nb", "syncedLyrics": "[00:01.00]a",
   "extra": {"nested": [1, {"trackName": 5, "k": null}], "id": 2}},
  {"trackName": "Two", "duration": 200}
])";

// Points the client at the test server for the life of the object.
class LyricsUrl {
  public:
    // The variable is set with overwrite on, so each instance replaces any earlier address. The
    // destructor removes it, so later tests start without one.
    explicit LyricsUrl(const std::string& url) { ::setenv("TUNEVOX_LYRICS_URL", url.c_str(), 1); }
    ~LyricsUrl() { ::unsetenv("TUNEVOX_LYRICS_URL"); }
};

// The query sent by sends_the_query_percent_encoded_with_the_user_agent, encoded byte by byte.
// Spaces and the &, %, / and ? characters are encoded as well. The route is registered under this
// exact target, so a request encoded any other way would not reach its "[{}]" answer.
const std::string ENCODED_QUERY_TARGET =
    "/api/search?q=%EC%95%84%EC%9D%B4%EC%9C%A0%20%EC%A2%8B%EC%9D%80%20%EB%82%A0%20%26%2050%25%2F%3F";

// One server for the whole suite: starting Python is the slowest part of these tests.
class LyricsSearch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Each route pairs one exact request target with one canned answer: a body, a bare status,
        // a 302 pointing to the normal answer, no answer at all, or a gzip-encoded body.
        server = new LocalHttpServer({
            HttpRoute::ok("/api/search?q=normal", NORMAL_BODY),
            HttpRoute::ok("/api/search?q=empty", "[] \n\t "),
            HttpRoute::ok("/api/search?q=nulls",
                          R"([{"trackName":null,"artistName":null,"duration":null,"plainLyrics":null,
                              "syncedLyrics":null}, {}])"),
            HttpRoute::ok("/api/search?q=unknown-twice", R"([{"id":1,"id":2,"trackName":"a"}])"),
            HttpRoute::ok("/api/search?q=string-duration", R"([{"trackName":"a","duration":"187"}])"),
            HttpRoute::ok("/api/search?q=number-title", R"([{"trackName":5}])"),
            HttpRoute::ok("/api/search?q=array-lyrics", R"([{"syncedLyrics":[]}])"),
            HttpRoute::ok("/api/search?q=duplicate", R"([{"trackName":"a","trackName":"b"}])"),
            HttpRoute::ok("/api/search?q=duplicate-null", R"([{"duration":null,"duration":1}])"),
            HttpRoute::ok("/api/search?q=garbage", "[] x"),
            HttpRoute::ok("/api/search?q=two-arrays", "[][]"),
            HttpRoute::ok("/api/search?q=object", R"({"trackName":"a"})"),
            HttpRoute::ok("/api/search?q=numbers", "[1]"),
            HttpRoute::ok("/api/search?q=truncated", R"([{"trackName":"a")"),
            HttpRoute::status_only("/api/search?q=missing", 404),
            HttpRoute::status_only("/api/search?q=broken", 500, "[]"),
            HttpRoute::redirect("/api/search?q=moved", 302, "/api/search?q=normal"),
            HttpRoute::silent("/api/search?q=silent"),
            HttpRoute::ok(ENCODED_QUERY_TARGET, "[{}]"),
            HttpRoute::gzipped("/api/search?q=gzipped", test_support::gzip_bytes(NORMAL_BODY)),
            // 64 MB of zeros in about 64 KB: the answer ends at the client's limit.
            HttpRoute::gzipped("/api/search?q=gzip-bomb",
                               test_support::gzip_bytes(std::string(1 << 20, '\0'), 64)),
        });
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Asserting here makes a server that failed to start report its own error in every test.
    void SetUp() override { ASSERT_TRUE(server->started()) << server->error(); }

    static LocalHttpServer* server;
};

LocalHttpServer* LyricsSearch::server = nullptr;

}  // namespace

TEST_F(LyricsSearch, reads_answers_strictly_and_reports_failures) {
    // A trailing "/" on the service address is allowed.
    LyricsUrl url(server->base_url() + "/");

    struct Case {
        std::string query;
        int hits;                  // -1: a failure is expected
        std::string error_prefix;  // the whole message when it has no reader text after it
        std::string error_part = "";
    };
    const std::string UNREADABLE = "가사 응답을 읽지 못했어요: ";
    // "moved" follows the 302 to the normal answer and gets its 2 hits. Repeated unknown keys are
    // accepted, but a repeated known key fails, even when its first value is null. An empty
    // error_part matches any message, because find("") returns 0, so "truncated" checks only the
    // prefix.
    const std::vector<Case> cases = {
        {"normal", 2, ""},
        {"moved", 2, ""},
        {"gzipped", 2, ""},
        {"empty", 0, ""},
        {"nulls", 2, ""},
        {"unknown-twice", 1, ""},
        {"string-duration", -1, UNREADABLE, "duration"},
        {"number-title", -1, UNREADABLE, "trackName"},
        {"array-lyrics", -1, UNREADABLE, "syncedLyrics"},
        {"duplicate", -1, UNREADABLE, "trackName"},
        {"duplicate-null", -1, UNREADABLE, "duration"},
        {"garbage", -1, UNREADABLE, "end of input"},
        {"two-arrays", -1, UNREADABLE, "end of input"},
        {"object", -1, UNREADABLE, "array"},
        {"numbers", -1, UNREADABLE, "object"},
        {"truncated", -1, UNREADABLE, ""},
        {"missing", -1, "가사 검색 실패: HTTP 404"},
        {"broken", -1, "가사 검색 실패: HTTP 500"},
        {"gzip-bomb", -1, "가사 검색 실패: 응답이 너무 커요 (8 MB 초과)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = search_lyrics(c.query);
        if (c.hits >= 0) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->size(), static_cast<size_t>(c.hits));
            continue;
        }
        ASSERT_FALSE(got.has_value());
        if (c.error_prefix == UNREADABLE) {
            // rfind(prefix, 0) == 0 is a starts-with test.
            EXPECT_EQ(got.error().rfind(UNREADABLE, 0), 0u) << got.error();
            EXPECT_GT(got.error().size(), UNREADABLE.size()) << "the reader's description is missing";
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
            // The reader's description must fit on one line.
            EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
        } else {
            EXPECT_EQ(got.error(), c.error_prefix);
        }
    }

    auto normal = search_lyrics("normal");
    ASSERT_TRUE(normal.has_value());
    const LrcHit& first = (*normal)[0];
    EXPECT_EQ(first.track_name, "좋은 날");
    EXPECT_EQ(first.artist_name, "아이유");
    EXPECT_EQ(first.duration, 187.9);
    EXPECT_EQ(first.plain_lyrics, "a\nb");
    EXPECT_EQ(first.synced_lyrics, "[00:01.00]a");
    const LrcHit& second = (*normal)[1];
    EXPECT_EQ(second.track_name, "Two");
    EXPECT_EQ(second.duration, 200.0);
    // Keys missing from the answer become empty optionals, not empty strings.
    EXPECT_FALSE(second.artist_name || second.plain_lyrics || second.synced_lyrics);

    auto nulls = search_lyrics("nulls");
    ASSERT_TRUE(nulls.has_value());
    // Explicit nulls and an empty object also leave every field empty.
    for (const LrcHit& hit : *nulls) {
        EXPECT_FALSE(hit.track_name || hit.artist_name || hit.duration || hit.plain_lyrics ||
                     hit.synced_lyrics);
    }
}

TEST_F(LyricsSearch, sends_the_query_percent_encoded_with_the_user_agent) {
    LyricsUrl url(server->base_url());
    auto got = search_lyrics("아이유 좋은 날 & 50%/?");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->size(), 1u);
    bool seen = false;
    for (const auto& request : server->requests()) {
        if (request.target != ENCODED_QUERY_TARGET) continue;
        seen = true;
        EXPECT_EQ(request.user_agent, "tunevox/0.1");
    }
    EXPECT_TRUE(seen);
}

TEST_F(LyricsSearch, gives_up_on_a_silent_server_at_the_time_limit) {
    LyricsUrl url(server->base_url());
    // The 300 ms limit is passed explicitly. The silent route never answers, so the failure must
    // come from the time limit, and its message must say "timed out".
    auto got = search_lyrics("silent", std::chrono::milliseconds(300));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().rfind("가사 검색 실패: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
}

TEST_F(LyricsSearch, unreachable_service_is_a_search_failure) {
    LyricsUrl url("http://127.0.0.1:1");  // nothing listens on port 1
    // The 2000 ms limit keeps the test bounded if the connection attempt hangs instead of being
    // refused.
    auto got = search_lyrics("anything", std::chrono::milliseconds(2000));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().rfind("가사 검색 실패: ", 0), 0u) << got.error();
    EXPECT_GT(got.error().size(), std::string("가사 검색 실패: ").size());
}
