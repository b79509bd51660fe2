#pragma once
// A small blocking HTTPS client (libcurl) for the lyrics search and the yt-dlp download. Certificate
// checks stay on; redirects are followed. Runs on job threads; safe to call from several at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/version.h"

struct HttpRequest {
    std::string url;
    std::string user_agent = TUNEVOX_USER_AGENT;
    // Limit for the whole request; nullopt means none.
    std::optional<std::chrono::milliseconds> timeout;
    // When set, called on the calling thread while the body arrives with the bytes received so far
    // and the announced length (0 while unknown). Answering false stops the transfer, which then
    // fails.
    std::function<bool(std::int64_t received, std::int64_t total)> on_progress = {};
    // Most body bytes accepted, counted after any content decoding (a small gzip answer may expand
    // a thousandfold); nullopt means the default of the call: HTTP_MAX_BODY_BYTES in memory,
    // HTTP_MAX_FILE_BYTES into a file. A longer body ends the transfer with an error.
    std::optional<size_t> max_body_bytes;
    // A host that stops answering or drips: the transfer (connecting included) fails when fewer
    // than HTTP_STALL_MIN_BYTES_PER_S arrive on average over this long. nullopt: http_stall_limit().
    std::optional<std::chrono::seconds> stall_limit;
};

// The speed below which a transfer counts as stalled, and the default time it may stay below it.
inline constexpr long HTTP_STALL_MIN_BYTES_PER_S = 512;
std::chrono::seconds http_stall_limit();
// Tests shorten the default. Any thread.
void set_http_stall_limit(std::chrono::seconds limit);

// Answers held in memory (lyrics, checksum lists) are tens of kilobytes.
inline constexpr size_t HTTP_MAX_BODY_BYTES = size_t{8} << 20;
// Programs downloaded into a file are tens of megabytes.
inline constexpr size_t HTTP_MAX_FILE_BYTES = size_t{1} << 30;

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Initialises curl and OpenSSL once. Any thread; the App calls it at creation so it happens on the
// UI thread before any job (the client also calls it on first use).
void http_global_init();

// GET into memory. A transport failure or a status of 400 or above is an error; the error text is
// the client's own one-line description (for example "HTTP 404", curl's message,
// "응답이 너무 커요 (8 MB 초과)" for a body over the limit, or "응답이 멈췄어요 (30초 동안 거의 받지
// 못했어요)" for a stalled transfer).
tl::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// GET streamed into the file at path (created or truncated). Errors as http_get; on a write failure
// the text describes it. The file is left as written so far; the caller decides what to do with it.
tl::expected<long, std::string> http_get_to_file(const HttpRequest& request,
                                                 const std::filesystem::path& path);

// Percent-encodes text as a URL query value (UTF-8 bytes; unreserved characters stay).
std::string url_encode_query_value(const std::string& text);
