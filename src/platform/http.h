#pragma once
// A small blocking HTTPS client (libcurl) for the lyrics search and the yt-dlp download. Certificate
// checks stay on; redirects are followed. Runs on job threads; safe to call from several at once.

#include <chrono>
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
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Initialises curl and OpenSSL once. Any thread; the App calls it at creation so it happens on the
// UI thread before any job (the client also calls it on first use).
void http_global_init();

// GET into memory. A transport failure or a status of 400 or above is an error; the error text is
// the client's own one-line description (for example "HTTP 404" or curl's message).
tl::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// GET streamed into the file at path (created or truncated). Errors as http_get; on a write failure
// the text describes it. The file is left as written so far; the caller decides what to do with it.
tl::expected<long, std::string> http_get_to_file(const HttpRequest& request, const std::filesystem::path& path);

// Percent-encodes text as a URL query value (UTF-8 bytes; unreserved characters stay).
std::string url_encode_query_value(const std::string& text);
