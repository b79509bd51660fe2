/*
 * Runs a Python http.server as a child process and builds gzip bodies for tests. The constructor
 * writes each route's body to its own file and writes a routes.json and the embedded script into
 * the temporary folder. It then spawns python3 with its stdout on a pipe and reads back the port
 * the script prints. Any failure leaves port_ at 0 and a message in error_. requests() rereads the
 * log the script appends to, so each call reflects the requests received up to that moment. The
 * destructor kills and reaps the process and closes the pipe.
 */
#include "support/local_http_server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Passed to posix_spawnp so python3 inherits the test's current environment.
extern char** environ;

namespace test_support {
namespace {

// The server: reads routes.json from the folder given as its argument, prints its port on one line,
// appends "<target>\t<user agent>\n" to requests.log before answering each request.
const char* SERVER_SCRIPT = R"PY(
import json, os, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

folder = sys.argv[1]
with open(os.path.join(folder, 'routes.json'), encoding='utf-8') as f:
    routes = json.load(f)
log_path = os.path.join(folder, 'requests.log')

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        agent = self.headers.get('User-Agent', '').replace('\t', ' ').replace('\n', ' ')
        with open(log_path, 'a', encoding='utf-8', errors='replace') as log:
            log.write(self.path + '\t' + agent + '\n')
        bare = self.path.split('?', 1)[0]
        route = next((r for r in routes if r['path'] == self.path), None)
        if route is None:
            route = next((r for r in routes if r['path'] == bare), None)
        if route is None:
            status, headers, body = 404, [], b'not found'
        else:
            if route['hang']:
                time.sleep(3600)
                return
            with open(os.path.join(folder, route['body_file']), 'rb') as f:
                body = f.read()
            status, headers = route['status'], route['headers']
        self.send_response(status)
        port = str(self.server.server_address[1])
        for name, value in headers:
            self.send_header(name, value.replace('{port}', port))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    return out + "\"";
}

// False when the file could not be opened or written.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

}  // namespace

std::string gzip_bytes(std::string_view data, size_t count) {
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out;
    char buffer[65536];
    // Runs count passes with the data and Z_NO_FLUSH, then one final pass with empty input and
    // Z_FINISH that writes the trailer. With count 2, passes 0 and 1 feed data and pass 2
    // finishes; with count 0 the result is the gzip of empty input.
    for (size_t i = 0; i <= count; ++i) {
        const bool last = i == count;
        // "" gives a valid pointer while avail_in is 0.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(last ? "" : data.data()));
        stream.avail_in = last ? 0 : static_cast<uInt>(data.size());
        int rc = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return out;
}

LocalHttpServer::LocalHttpServer(std::vector<HttpRoute> routes) {
    // An empty path is treated as having no folder to write into.
    if (dir_.path().empty()) {
        error_ = "no temporary folder";
        return;
    }
    std::string config = "[";
    for (size_t i = 0; i < routes.size(); ++i) {
        const HttpRoute& route = routes[i];
        // Each body gets its own file, named by index, so arbitrary bytes never have to pass
        // through JSON.
        std::string body_file = "body_" + std::to_string(i);
        if (!write_file(dir_ / body_file, route.body)) {
            error_ = "cannot write " + body_file;
            return;
        }
        // Puts a comma before every entry except the first.
        config += i ? ",\n{" : "\n{";
        config += "\"path\": ";
        config += json_string(route.path);
        config += ", \"status\": ";
        config += std::to_string(route.status);
        config += route.hang ? ", \"hang\": true" : ", \"hang\": false";
        config += ", \"body_file\": ";
        config += json_string(body_file);
        config += ", \"headers\": [";
        for (size_t h = 0; h < route.headers.size(); ++h) {
            if (h) config += ", ";
            config += "[";
            config += json_string(route.headers[h].first);
            config += ", ";
            config += json_string(route.headers[h].second);
            config += "]";
        }
        config += "]}";
    }
    config += "\n]\n";
    if (!write_file(dir_ / "routes.json", config) || !write_file(dir_ / "server.py", SERVER_SCRIPT)) {
        error_ = "cannot write the server files";
        return;
    }

    int pipe_fds[2];
    // O_CLOEXEC on both ends: the server keeps only the stdout copy that dup2 makes, and the
    // descriptors created here do not leak into other programs.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string script = (dir_ / "server.py").string();
    std::string folder = dir_.path().string();
    // -u makes Python's output unbuffered; the folder becomes sys.argv[1] for the script.
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-u"), script.data(),
                               folder.data(), nullptr};
    int spawn_error = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Kept even when the spawn fails, so the destructor still closes it.
    stdout_fd_ = pipe_fds[0];
    if (spawn_error != 0) {
        // posix_spawnp leaves the PID unspecified on failure, so the destructor must not kill it.
        pid_ = -1;
        error_ = std::string("python3: ") + std::strerror(spawn_error);
        return;
    }

    // The port arrives as one line once the socket is bound; Python starts in well under a second,
    // the limit only keeps a broken set-up from hanging the test.
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd fd{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&fd, 1, 20000);
        if (ready <= 0) {
            error_ = "the server did not report its port";
            return;
        }
        char buffer[64];
        ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
        if (got <= 0) {
            error_ = "the server ended before reporting its port";
            return;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    // atoi stops at the newline, so "43117\n" gives 43117; any non-numeric output gives 0, which
    // started() treats as not started.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        port_ = 0;
        error_ = "unexpected server output: " + line;
    }
}

LocalHttpServer::~LocalHttpServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retries a wait interrupted by a signal, so the killed server is always reaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string LocalHttpServer::base_url() const {
    // Gives port 0 when the server did not start.
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> LocalHttpServer::requests() const {
    std::vector<ReceivedRequest> out;
    // A missing log (no request yet) gives an empty list.
    std::ifstream log(dir_ / "requests.log", std::ios::binary);
    std::string line;
    while (std::getline(log, line)) {
        size_t tab = line.find('\t');
        ReceivedRequest request;
        request.target = line.substr(0, tab);
        // A line without a tab keeps the whole line as the target and leaves the user agent empty.
        if (tab != std::string::npos) request.user_agent = line.substr(tab + 1);
        out.push_back(std::move(request));
    }
    return out;
}

}  // namespace test_support
