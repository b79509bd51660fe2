// The HTTP client against a Python server on 127.0.0.1 started by each test.

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/local_http_server.h"

using test_support::HttpRoute;
using test_support::LocalHttpServer;

namespace {

// Builds a plain request for the URL. Leaving the timeout as nullopt keeps the request's timeout
// unset rather than zero.
HttpRequest get(std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

// The body is 70000 bytes, each (i * 7) & 0xFF; for example, i = 37 gives 259 & 255 = 3. Since 7
// shares no factor with 256, every byte value appears, NUL included. The file copy is therefore
// checked on binary data longer than 65536 bytes.
std::string binary_body() {
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));
    return bytes;
}

}  // namespace

TEST(Http, get_reports_body_status_and_errors) {
    LocalHttpServer server({
        HttpRoute::ok("/ok", "hello"),
        HttpRoute::redirect("/moved", 302, "/ok"),
        HttpRoute::redirect("/absolute", 301, "http://127.0.0.1:{port}/moved"),
        HttpRoute::status_only("/broken", 500, "oops"),
    });
    ASSERT_TRUE(server.started()) << server.error();

    struct Case {
        const char* path;
        bool ok;
        std::string expected;  // the body, or the error text
    };
    // /moved follows a 302 to a relative target. /absolute follows a 301 to a full URL that
    // redirects again, so two hops end at /ok. /missing has no route and comes back as HTTP 404.
    const Case cases[] = {
        {"/ok", true, "hello"},          {"/moved", true, "hello"},      {"/absolute", true, "hello"},
        {"/missing", false, "HTTP 404"}, {"/broken", false, "HTTP 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = http_get(get(server.base_url() + c.path));
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->body, c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected);
        }
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Only the first recorded request is checked for the client's user agent.
    EXPECT_EQ(requests.front().user_agent, "tunevox/0.1");
}

TEST(Http, transport_failures_carry_the_client_text) {
    LocalHttpServer server({HttpRoute::silent("/silent")});
    ASSERT_TRUE(server.started()) << server.error();

    // The silent route never answers, so the 300 ms bound runs out and the client's own wording is
    // passed through.
    auto timed_out = http_get(get(server.base_url() + "/silent", std::chrono::milliseconds(300)));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

    // Port 1 on loopback: nothing listens there, so the connection is refused at once.
    auto refused = http_get(get("http://127.0.0.1:1/", std::chrono::milliseconds(2000)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
    // Whatever the client reports is kept as one line of text.
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
}

TEST(Http, get_to_file_writes_the_bytes) {
    const std::string body = binary_body();
    LocalHttpServer server({HttpRoute::ok("/asset", body)});
    ASSERT_TRUE(server.started()) << server.error();
    test_support::TempDir dir;

    // On success the value is the HTTP status, and the file holds the body byte for byte.
    auto status = http_get_to_file(get(server.base_url() + "/asset"), dir / "asset.bin");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 200);
    std::ifstream in(dir / "asset.bin", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, body);

    auto missing = http_get_to_file(get(server.base_url() + "/nothing"), dir / "nothing.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "HTTP 404");

    // The target folder does not exist, and the error text names it.
    auto unwritable = http_get_to_file(get(server.base_url() + "/asset"), dir / "no-such-dir" / "a.bin");
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_NE(unwritable.error().find("no-such-dir"), std::string::npos);
}

// Unreserved characters pass through, and every other byte becomes %XX with uppercase hex. Korean
// text is encoded as UTF-8 bytes, three per syllable here, so three syllables give nine escapes.
// An empty value stays empty.
TEST(Http, query_values_are_percent_encoded_utf8) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b&c=d+e/f?", "a%20b%26c%3Dd%2Be%2Ff%3F"},
        {"아이유", "%EC%95%84%EC%9D%B4%EC%9C%A0"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_encode_query_value(c.text), c.encoded);
    }
}

TEST(Http, bodies_over_the_limit_end_with_an_error_after_decoding) {
    // A gzip bomb: about 64 KB on the wire, 64 MB once curl has decoded it. Without the limit the
    // whole expansion lands in memory.
    const std::string bomb = test_support::gzip_bytes(std::string(1 << 20, '\0'), 64);
    // The compressed bomb must stay under 1 << 17 = 131072 bytes, far below what it decodes to.
    ASSERT_LT(bomb.size(), size_t{1} << 17);
    const std::string text(5000, 'x');
    LocalHttpServer server({
        HttpRoute::gzipped("/bomb", bomb),
        HttpRoute::gzipped("/small", test_support::gzip_bytes(text)),
        HttpRoute::ok("/plain", text),
    });
    ASSERT_TRUE(server.started()) << server.error();

    struct Case {
        const char* path;
        std::optional<size_t> limit;
        std::optional<std::string> error;  // nullopt: the body arrives whole
    };
    // Without a limit, http_get stops at 8 MB. The gzipped /small is tiny on the wire yet fails at
    // 4999, so the limit counts decoded bytes. /plain at exactly 5000 passes, so a body equal to
    // the limit is allowed.
    const Case cases[] = {
        {"/bomb", std::nullopt, "응답이 너무 커요 (8 MB 초과)"}, {"/small", std::nullopt, std::nullopt},
        {"/small", 4999, "응답이 너무 커요 (4999 바이트 초과)"}, {"/plain", 5000, std::nullopt},
        {"/plain", 4999, "응답이 너무 커요 (4999 바이트 초과)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " limit " + (c.limit ? std::to_string(*c.limit) : "default"));
        HttpRequest request = get(server.base_url() + c.path);
        request.max_body_bytes = c.limit;
        auto got = http_get(request);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->body, text);
        }
    }

    // Into a file the limit is larger by default, but it holds all the same.
    test_support::TempDir dir;
    HttpRequest request = get(server.base_url() + "/bomb");
    // 1 << 20 = 1048576 bytes, which the error reports as 1 MB.
    request.max_body_bytes = size_t{1} << 20;
    auto to_file = http_get_to_file(request, dir / "bomb.bin");
    ASSERT_FALSE(to_file.has_value());
    EXPECT_EQ(to_file.error(), "응답이 너무 커요 (1 MB 초과)");
    // The file may keep what arrived before the cut, but no more than the limit.
    EXPECT_LE(std::filesystem::file_size(dir / "bomb.bin"), size_t{1} << 20);
}
