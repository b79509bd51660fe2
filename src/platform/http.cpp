// libcurl behind the small blocking client of http.h. Each call owns its own easy handle, so calls
// from several job threads never share curl state; the global initialisation runs once.

#include "platform/http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

void init_curl_once() { http_global_init(); }

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct FileSink {
    std::FILE* file = nullptr;
    int write_errno = 0;  // set when a write failed
};

size_t append_to_file(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    size_t bytes = size * count;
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

// Runs one GET with the body going to write_fn(user). Returns the status or the error text.
tl::expected<long, std::string> perform_get(const HttpRequest& request, curl_write_callback write_fn,
                                            void* user) {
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
    if (request.on_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, report_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<HttpRequest*>(&request));
    }
    if (request.timeout) {
        long ms = static_cast<long>(request.timeout->count());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms < 1 ? 1L : ms);
    }

    CURLcode code = curl_easy_perform(c);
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

tl::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
    HttpResponse response;
    auto status = perform_get(request, append_to_string, &response.body);
    if (!status) return tl::unexpected(status.error());
    response.status = *status;
    return response;
}

tl::expected<long, std::string> http_get_to_file(const HttpRequest& request,
                                                 const std::filesystem::path& path) {
    FileSink sink;
    sink.file = std::fopen(path.c_str(), "wb");
    if (!sink.file) {
        std::error_code ec(errno, std::generic_category());
        return tl::unexpected(path.string() + ": " + ec.message());
    }
    auto status = perform_get(request, append_to_file, &sink);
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
