// libcurl behind the small blocking client of http.h. Each call owns its own easy handle, so calls
// from several job threads never share curl state; the global initialisation runs once.

#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include <curl/curl.h>
#include <openssl/crypto.h>

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without this, OpenSSL frees its state in an exit handler while a job thread may still be
        // inside curl (jobs are never joined), which crashes the process on its way out.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

std::atomic<long long> stall_limit_s{30};

void init_curl_once() {
    http_global_init();
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Counts the body bytes against the request's limit as they arrive (after content decoding, so
// the limit holds however far a compressed answer expands).
struct BodyCount {
    size_t max_bytes = 0;
    size_t received = 0;
    bool too_long = false;       // the body went past max_bytes
    bool out_of_memory = false;  // the body did not fit in memory

    // Whether bytes more are within the limit; counts them when they are.
    bool take(size_t bytes) {
        if (bytes > max_bytes - received) {
            too_long = true;
            return false;
        }
        received += bytes;
        return true;
    }
};

struct StringSink {
    BodyCount count;
    std::string* body = nullptr;
};

// Returning fewer bytes than given makes curl stop with CURLE_WRITE_ERROR. Nothing may throw out
// of here: the exception would cross curl's C frames.
size_t append_to_string(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<StringSink*>(user);
    const size_t bytes = size * count;
    if (!sink->count.take(bytes)) return 0;
    try {
        sink->body->append(data, bytes);
    } catch (const std::bad_alloc&) {
        sink->count.out_of_memory = true;
        return 0;
    }
    return bytes;
}

struct FileSink {
    BodyCount count;
    std::FILE* file = nullptr;
    int write_errno = 0;  // set when a write failed
};

size_t append_to_file(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    size_t bytes = size * count;
    if (!sink->count.take(bytes)) return 0;
    if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
        sink->write_errno = errno != 0 ? errno : EIO;
        return 0;  // tells curl to stop with CURLE_WRITE_ERROR
    }
    return bytes;
}

int report_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    const auto& on_progress = *static_cast<const HttpRequest*>(user);
    return on_progress.on_progress(received, total) ? 0 : 1;  // non-zero aborts the transfer
}

// "응답이 너무 커요 (8 MB 초과)"
std::string too_long_text(size_t max_bytes) {
    const size_t mib = size_t{1} << 20;
    const std::string limit = max_bytes % mib == 0 && max_bytes > 0 ? std::to_string(max_bytes / mib) + " MB"
                                                                    : std::to_string(max_bytes) + " 바이트";
    return "응답이 너무 커요 (" + limit + " 초과)";
}

// Runs one GET with the body going to write_fn(user). Returns the status or the error text.
// count is the sink's byte count, read after the transfer to name why it stopped.
tl::expected<long, std::string> perform_get(const HttpRequest& request, curl_write_callback write_fn,
                                            void* user, const BodyCount& count) {
    init_curl_once();
    EasyHandle curl(curl_easy_init());
    if (!curl) return tl::unexpected(std::string("HTTP client could not be initialised"));

    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Job threads may run while the process handles signals; curl must not use SIGALRM for DNS time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever decoders curl was built with
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_fn);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, user);
    // Refuses at once an answer whose announced length is already over the limit.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(count.max_bytes));
    if (request.on_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, report_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<HttpRequest*>(&request));
    }
    if (request.timeout) {
        long ms = static_cast<long>(request.timeout->count());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms < 1 ? 1L : ms);
    }
    const long stall_s =
        std::max(1L, static_cast<long>(request.stall_limit.value_or(http_stall_limit()).count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, HTTP_STALL_MIN_BYTES_PER_S);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);

    CURLcode code = curl_easy_perform(c);
    if (count.too_long || code == CURLE_FILESIZE_EXCEEDED)
        return tl::unexpected(too_long_text(count.max_bytes));
    if (count.out_of_memory) return tl::unexpected(std::string("메모리가 부족해요"));
    if (code == CURLE_OPERATION_TIMEDOUT &&
        std::string_view(error_text).find("too slow") != std::string_view::npos)
        return tl::unexpected("응답이 멈췄어요 (" + std::to_string(stall_s) + "초 동안 거의 받지 못했어요)");
    if (code != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return tl::unexpected(text);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return tl::unexpected("HTTP " + std::to_string(status));
    return status;
}

}  // namespace

std::chrono::seconds http_stall_limit() {
    return std::chrono::seconds(stall_limit_s.load());
}

void set_http_stall_limit(std::chrono::seconds limit) {
    stall_limit_s.store(limit.count());
}

tl::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
    HttpResponse response;
    StringSink sink;
    sink.count.max_bytes = request.max_body_bytes.value_or(HTTP_MAX_BODY_BYTES);
    sink.body = &response.body;
    auto status = perform_get(request, append_to_string, &sink, sink.count);
    if (!status) return tl::unexpected(status.error());
    response.status = *status;
    return response;
}

tl::expected<long, std::string> http_get_to_file(const HttpRequest& request,
                                                 const std::filesystem::path& path) {
    FileSink sink;
    sink.count.max_bytes = request.max_body_bytes.value_or(HTTP_MAX_FILE_BYTES);
    sink.file = std::fopen(path.c_str(), "wb");
    if (!sink.file) {
        std::error_code ec(errno, std::generic_category());
        return tl::unexpected(path.string() + ": " + ec.message());
    }
    auto status = perform_get(request, append_to_file, &sink, sink.count);
    if (std::fclose(sink.file) != 0 && sink.write_errno == 0) sink.write_errno = errno;
    if (sink.write_errno != 0) {
        std::error_code ec(sink.write_errno, std::generic_category());
        return tl::unexpected(path.string() + ": " + ec.message());
    }
    return status;
}

std::string url_encode_query_value(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char ch : text) {
        bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(HEX[ch >> 4]);
            out.push_back(HEX[ch & 0x0F]);
        }
    }
    return out;
}
