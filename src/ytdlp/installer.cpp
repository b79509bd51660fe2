#include "ytdlp/installer.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/http.h"
#include "ytdlp/contract.h"
#include "ytdlp/locator.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* FAILURE_PREFIX = "yt-dlp 다운로드 실패: ";
constexpr const char* RELEASE_PATH = "/yt-dlp/yt-dlp/releases/latest/download/";
constexpr const char* CHECKSUMS_ASSET = "SHA2-256SUMS";

// Every install writes the same temporary file, so installs in this process take turns.
std::mutex install_mutex;

std::string failure(const std::string& description) {
    return FAILURE_PREFIX + description;
}

std::string lower_hex(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char ch : text) {
        const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The lower-case hex digest listed for asset in a sha256sum-style list ("<hex>  <name>" or
// "<hex> *<name>" per line), or an empty string when the list has no such line.
std::string checksum_for(const std::string& list, const std::string& asset) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string digest = line.substr(0, space);
        size_t name_start = line.find_first_not_of(' ', space);
        if (name_start == std::string::npos) continue;
        if (line[name_start] == '*') ++name_start;
        if (line.compare(name_start, std::string::npos, asset) == 0 && is_sha256_hex(digest)) {
            return lower_hex(digest);
        }
    }
    return {};
}

// The lower-case hex SHA-256 of the file, or an error with the system's text.
tl::expected<std::string, std::string> sha256_of_file(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return tl::unexpected(std::string(std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return tl::unexpected(std::string("SHA-256 계산 실패"));
    }
    std::vector<unsigned char> buffer(1 << 16);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    }
    if (std::ferror(file.get())) return tl::unexpected(std::string(std::strerror(errno)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return tl::unexpected(std::string("SHA-256 계산 실패"));
    }
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0x0F]);
    }
    return hex;
}

// Removes the temporary file on every way out of the install except the final rename.
class TemporaryFile {
  public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

}  // namespace

tl::expected<fs::path, std::string> install_ytdlp() {
    const std::lock_guard<std::mutex> lock(install_mutex);

    const fs::path dir = app_data_dir();
    const fs::path target = dir / YTDLP_PROGRAM_NAME;
    fs::path temporary_path = target;
    temporary_path.replace_extension("download");
    const std::string release_url = env_or("TUNEVOX_RELEASES_URL", "https://github.com") + RELEASE_PATH;

    // Created here first so that a folder we cannot write to is reported with the system's own
    // text; the download below truncates it again.
    if (FILE* created = std::fopen(temporary_path.c_str(), "wb")) {
        std::fclose(created);
    } else {
        return tl::unexpected(std::string(std::strerror(errno)));
    }
    TemporaryFile temporary(temporary_path);

    HttpRequest request;
    request.url = release_url + YTDLP_RELEASE_ASSET;
    if (auto downloaded = http_get_to_file(request, temporary.path()); !downloaded) {
        return tl::unexpected(failure(downloaded.error()));
    }

    // Nothing here is executable yet: the file runs only after its digest matches the release's.
    request.url = release_url + CHECKSUMS_ASSET;
    auto sums = http_get(request);
    if (!sums) return tl::unexpected(failure("체크섬 목록을 받지 못했어요 (" + sums.error() + ")"));
    const std::string expected = checksum_for(sums->body, YTDLP_RELEASE_ASSET);
    if (expected.empty()) {
        return tl::unexpected(
            failure(std::string("체크섬 목록에 ") + YTDLP_RELEASE_ASSET + " 항목이 없어요"));
    }
    auto actual = sha256_of_file(temporary.path());
    if (!actual) return tl::unexpected(failure(actual.error()));
    if (*actual != expected) return tl::unexpected(failure("체크섬이 맞지 않아요"));

    std::error_code ec;
    fs::permissions(temporary.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) return tl::unexpected(ec.message());
    fs::rename(temporary.path(), target, ec);
    if (ec) return tl::unexpected(ec.message());
    temporary.keep();
    return target;
}

std::string release_checksum_for(const std::string& list, const std::string& asset) {
    return checksum_for(list, asset);
}
