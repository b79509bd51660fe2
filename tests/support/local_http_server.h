#pragma once
// A tiny HTTP server for tests: Python's http.server in a child process, listening on 127.0.0.1 on a
// free port, answering from a fixed table of routes and logging every request it receives. The
// process is killed when the object goes. Used from the test's main thread only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/wav_writer.h"

namespace test_support {

struct HttpRoute {
    // "/api/search" matches that path with any query; a target with "?" matches only exactly.
    std::string path;
    int status = 200;
    std::string body;  // any bytes
    // Extra response headers. "{port}" in a value becomes the server's port (for absolute redirects).
    std::vector<std::pair<std::string, std::string>> headers;
    // Accept the request and never answer it (for time-out tests).
    bool hang = false;

    static HttpRoute ok(std::string path, std::string body) {
        return {std::move(path), 200, std::move(body), {}, false};
    }
    static HttpRoute status_only(std::string path, int status, std::string body = "") {
        return {std::move(path), status, std::move(body), {}, false};
    }
    static HttpRoute redirect(std::string path, int status, std::string location) {
        return {std::move(path), status, "", {{"Location", std::move(location)}}, false};
    }
    static HttpRoute silent(std::string path) { return {std::move(path), 200, "", {}, true}; }
    // body sent gzip-compressed with "Content-Encoding: gzip".
    static HttpRoute gzipped(std::string path, std::string body) {
        return {std::move(path), 200, std::move(body), {{"Content-Encoding", "gzip"}}, false};
    }
};

// The gzip stream of data repeated count times (a small stream that expands a thousandfold when data
// is zeros), compressed piece by piece so the expanded bytes are never held at once.
std::string gzip_bytes(std::string_view data, size_t count = 1);

struct ReceivedRequest {
    std::string target;  // the request target as sent, e.g. "/api/search?q=a%20b"
    std::string user_agent;
};

class LocalHttpServer {
  public:
    // Starts the server; check started() before use. Unknown targets get 404.
    explicit LocalHttpServer(std::vector<HttpRoute> routes);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    bool started() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // Every request received so far, in arrival order. A request is logged before it is answered.
    std::vector<ReceivedRequest> requests() const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace test_support
