/*
 * Installs yt-dlp and deno from their latest releases into app_data_dir. Each install refuses a
 * shared data folder and downloads into a temporary file guarded by TemporaryFile. It then fetches
 * the release's SHA-256 and compares it with sha256_of_file before anything is made executable or,
 * for deno, unpacked; only then are permissions set and the file renamed over the target. Each
 * program has its own mutex, so installs of one program take turns while the two may overlap.
 * sweep_stale_downloads removes install temporaries and audio work folders left by a killed
 * process.
 */
#include "ytdlp/installer.h"

#include <chrono>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/app_dirs.h"
#include "platform/env_settings.h"
#include "platform/http.h"
#include "platform/system_names.h"
#include "ytdlp/contract.h"
#include "ytdlp/download.h"
#include "ytdlp/js_runtime.h"
#include "ytdlp/locator.h"

namespace fs = std::filesystem;

namespace {

// Most yt-dlp install errors start with this; the pre-creation, permission and rename errors and
// cancellation are returned without it.
constexpr const char* FAILURE_PREFIX = "yt-dlp 다운로드 실패: ";
constexpr const char* RELEASE_PATH = "/yt-dlp/yt-dlp/releases/latest/download/";
constexpr const char* CHECKSUMS_ASSET = "SHA2-256SUMS";
constexpr const char* DENO_FAILURE_PREFIX = "deno 다운로드 실패: ";
constexpr const char* DENO_RELEASE_PATH = "/denoland/deno/releases/latest/download/";
// The unpacked program is a few hundred megabytes at most; an entry claiming more is not deno.
constexpr la_int64_t DENO_MAX_BYTES = la_int64_t{1} << 30;

// Every install writes the same temporary files, so installs in this process take turns.
std::mutex install_mutex;
// Separate from install_mutex: yt-dlp and deno use different temporary files, so one install of
// each may run at once.
std::mutex deno_install_mutex;

std::string failure(const std::string& description) {
    return FAILURE_PREFIX + description;
}

std::string deno_failure(const std::string& description) {
    return DENO_FAILURE_PREFIX + description;
}

// Checksum lists are a few kilobytes: a host that takes longer than this is not answering.
constexpr std::chrono::seconds CHECKSUM_TIMEOUT{60};

// The request for url with the caller's cancel attached, and its progress when percent is set.
// Every request also has the client's stall limit.
HttpRequest release_request(const std::string& url, const InstallControl& control, bool percent = true) {
    HttpRequest request;
    request.url = url;
    // No callback is attached when there is neither a cancel flag nor a percent listener to serve;
    // checksum requests pass percent=false, so only cancel is watched.
    if (control.cancel || (percent && control.on_percent)) {
        // control is captured by reference, so the request must not be used after its control is
        // gone; last starts at -1 so the first percent is always reported.
        request.on_progress = [&control, percent, last = -1](std::int64_t received,
                                                             std::int64_t total) mutable {
            if (control.cancel && control.cancel->load()) return false;
            if (percent && control.on_percent && total > 0) {
                // Example: 512 of 2048 bytes gives 25; received beyond total is capped at 100, and
                // a repeated value is not reported again.
                const int percent = static_cast<int>(std::min<std::int64_t>(100, received * 100 / total));
                if (percent != last) control.on_percent(percent);
                last = percent;
            }
            return true;
        };
    }
    return request;
}

// Checked after a failed request to tell a cancel from a real error: when set, the message is
// YTDLP_CANCELLED whatever the request reported.
bool cancelled(const InstallControl& control) {
    return control.cancel && control.cancel->load();
}

std::string lower_hex(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Exactly 64 hex digits in either case, the length of a SHA-256 digest written as hex.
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
        // Lists written with "\r\n" would otherwise keep "\r" at the end of the name and never
        // match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string digest = line.substr(0, space);
        // Skips the run of spaces after the digest; a following "*" (sha256sum's binary-mode
        // marker) is skipped too, so "<hex> *yt-dlp" names "yt-dlp".
        size_t name_start = line.find_first_not_of(' ', space);
        if (name_start == std::string::npos) continue;
        if (line[name_start] == '*') ++name_start;
        // The rest of the line must equal asset exactly; a line naming it with a malformed digest
        // is skipped and the search goes on, the first good match winning.
        if (line.compare(name_start, std::string::npos, asset) == 0 && is_sha256_hex(digest)) {
            return lower_hex(digest);
        }
    }
    return {};
}

// The digest in a one-asset checksum file: "<hex>  <asset>" as sha256sum writes it, or the "Hash"
// line of PowerShell's Get-FileHash listing ("Hash      : <HEX>"); empty when neither is there.
std::string single_checksum(const std::string& file, const std::string& asset) {
    // The sha256sum form is tried first over the whole text; only when it finds nothing is a Hash
    // line looked for.
    if (std::string digest = checksum_for(file, asset); !digest.empty()) return digest;
    std::istringstream lines(file);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Matches any line starting with "Hash"; one whose value is not 64 hex digits is passed
        // over.
        if (line.rfind("Hash", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ', colon + 1);
        if (start == std::string::npos) continue;
        // Example: "Hash      : ABC…" yields the text after the colon and its spaces; trailing
        // spaces are trimmed before the check, then it is lowercased.
        std::string digest = line.substr(start);
        while (!digest.empty() && digest.back() == ' ') digest.pop_back();
        if (is_sha256_hex(digest)) return lower_hex(digest);
    }
    return {};
}

// Copies the archive's entry named name into the file at out (created or truncated). Error: the
// description for "deno 다운로드 실패: ".
tl::expected<void, std::string> unpack_entry(const fs::path& archive_path, const std::string& name,
                                             const fs::path& out) {
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return tl::unexpected(std::string("압축을 풀 수 없어요"));
    // Only the zip format is enabled, so any other archive type is reported as an error.
    archive_read_support_format_zip(reader.get());
    const auto archive_error = [&] {
        const char* text = archive_error_string(reader.get());
        return std::string("압축을 풀 수 없어요 (") + (text ? text : "알 수 없는 오류") + ")";
    };
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return tl::unexpected(archive_error());
    }
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) return tl::unexpected("압축 파일에 " + name + " 파일이 없어요");
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return tl::unexpected(archive_error());
        const char* path = archive_entry_pathname(entry);
        // Matches the exact entry path and only a regular file, so a folder or link with that
        // name, or the program inside a subfolder, is passed over.
        if (path != nullptr && name == path && archive_entry_filetype(entry) == AE_IFREG) break;
    }
    // Opened only after the entry is found, so a missing entry never creates or truncates out.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(out.c_str(), "wb"), &std::fclose);
    if (!file) return tl::unexpected(std::string(std::strerror(errno)));
    std::vector<char> buffer(1 << 16);
    la_int64_t total = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) return tl::unexpected(archive_error());
        total += got;
        // The limit is checked before each write, so the block that crosses 1 GiB is never
        // written.
        if (total > DENO_MAX_BYTES) return tl::unexpected(std::string("압축 파일의 deno가 너무 커요"));
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), file.get()) != static_cast<size_t>(got)) {
            return tl::unexpected(std::string(std::strerror(errno)));
        }
    }
    // release() hands the stream to this fclose so its result, which can report a failed final
    // write, is checked, and the deleter does not close it again.
    if (std::fclose(file.release()) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return {};
}

// rwxr-xr-x: the program may run once it is checked.
constexpr fs::perms EXECUTABLE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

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
    // fread returns 0 both at end of file and on error; ferror tells them apart.
    if (std::ferror(file.get())) return tl::unexpected(std::string(std::strerror(errno)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return tl::unexpected(std::string("SHA-256 계산 실패"));
    }
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits per byte, high nibble first: 0xA7 gives "a7"; SHA-256's 32 bytes give the
        // 64 digits is_sha256_hex expects.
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
    // Called after the successful rename: clearing the path makes the destructor remove nothing,
    // since the file now lives at the target.
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

}  // namespace

tl::expected<fs::path, std::string> install_ytdlp(const InstallControl& control) {
    // Held for the whole install, so a second call waits until the first has renamed or removed
    // its temporary file.
    const std::lock_guard<std::mutex> lock(install_mutex);

    const fs::path dir = app_data_dir();
    if (is_shared_dir(dir))
        return tl::unexpected(
            failure("다른 사용자도 바꿀 수 있는 폴더에는 설치하지 않아요 (" + dir.string() + ")"));
    const fs::path target = dir / YTDLP_PROGRAM_NAME;
    fs::path temporary_path = target;
    // Swaps any extension of the program name for ".download", or appends it to a name without
    // one.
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

    if (auto downloaded =
            http_get_to_file(release_request(release_url + YTDLP_RELEASE_ASSET, control), temporary.path());
        !downloaded) {
        if (cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));
        return tl::unexpected(failure(downloaded.error()));
    }

    // Nothing here is executable yet: the file runs only after its digest matches the release's.
    HttpRequest request = release_request(release_url + CHECKSUMS_ASSET, control, false);
    request.timeout = CHECKSUM_TIMEOUT;
    auto sums = http_get(request);
    if (!sums && cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));
    if (!sums) return tl::unexpected(failure("체크섬 목록을 받지 못했어요 (" + sums.error() + ")"));
    const std::string expected = checksum_for(sums->body, YTDLP_RELEASE_ASSET);
    if (expected.empty()) {
        return tl::unexpected(
            failure(std::string("체크섬 목록에 ") + YTDLP_RELEASE_ASSET + " 항목이 없어요"));
    }
    auto actual = sha256_of_file(temporary.path());
    if (!actual) return tl::unexpected(failure(actual.error()));
    if (*actual != expected) return tl::unexpected(failure("체크섬이 맞지 않아요"));

    // A last cancel check before anything outside the temporary file changes.
    if (cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));
    std::error_code ec;
    // replace sets exactly rwxr-xr-x, dropping any other bits the file was created with.
    fs::permissions(temporary.path(), EXECUTABLE, fs::perm_options::replace, ec);
    if (ec) return tl::unexpected(ec.message());
    // Renames over an existing yt-dlp; on failure the temporary file is removed on return.
    fs::rename(temporary.path(), target, ec);
    if (ec) return tl::unexpected(ec.message());
    temporary.keep();
    return target;
}

tl::expected<fs::path, std::string> install_deno(const InstallControl& control) {
    const std::lock_guard<std::mutex> lock(deno_install_mutex);

    const fs::path dir = app_data_dir();
    if (is_shared_dir(dir))
        return tl::unexpected(
            deno_failure("다른 사용자도 바꿀 수 있는 폴더에는 설치하지 않아요 (" + dir.string() + ")"));
    const fs::path target = dir / DENO_PROGRAM_NAME;
    const std::string asset_url =
        env_or("TUNEVOX_DENO_RELEASES_URL", "https://github.com") + DENO_RELEASE_PATH + DENO_RELEASE_ASSET;

    if (FILE* created = std::fopen((dir / "deno.zip.download").c_str(), "wb")) {
        std::fclose(created);
    } else {
        return tl::unexpected(std::string(std::strerror(errno)));
    }
    TemporaryFile archive_file(dir / "deno.zip.download");
    if (auto downloaded = http_get_to_file(release_request(asset_url, control), archive_file.path());
        !downloaded) {
        if (cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));
        return tl::unexpected(deno_failure(downloaded.error()));
    }

    // The archive is not even opened before its digest matches the release's.
    HttpRequest request = release_request(asset_url + ".sha256sum", control, false);
    request.timeout = CHECKSUM_TIMEOUT;
    auto sum = http_get(request);
    if (!sum && cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));
    if (!sum) return tl::unexpected(deno_failure("체크섬을 받지 못했어요 (" + sum.error() + ")"));
    const std::string expected = single_checksum(sum->body, DENO_RELEASE_ASSET);
    if (expected.empty()) return tl::unexpected(deno_failure("체크섬 파일을 읽을 수 없어요"));
    auto actual = sha256_of_file(archive_file.path());
    if (!actual) return tl::unexpected(deno_failure(actual.error()));
    if (*actual != expected) return tl::unexpected(deno_failure("체크섬이 맞지 않아요"));
    // Last cancel check; unpacking and moving into place are not interrupted after this.
    if (cancelled(control)) return tl::unexpected(std::string(YTDLP_CANCELLED));

    // Created as a guard before unpack_entry writes, so a partial program is removed on any
    // failure.
    TemporaryFile program(dir / "deno.download");
    if (auto unpacked = unpack_entry(archive_file.path(), DENO_PROGRAM_NAME, program.path()); !unpacked) {
        return tl::unexpected(deno_failure(unpacked.error()));
    }
    std::error_code ec;
    fs::permissions(program.path(), EXECUTABLE, fs::perm_options::replace, ec);
    if (ec) return tl::unexpected(ec.message());
    // archive_file is still removed by its destructor when this returns; only the unpacked program
    // is kept.
    fs::rename(program.path(), target, ec);
    if (ec) return tl::unexpected(ec.message());
    program.keep();
    return target;
}

std::string release_checksum_for(const std::string& list, const std::string& asset) {
    return checksum_for(list, asset);
}

namespace {

// The newest modification time of path and, for a folder, of the entries directly inside it.
std::optional<fs::file_time_type> last_change(const fs::path& path) {
    std::error_code ec;
    // A missing or unreadable path gives nullopt, which sweep treats as nothing to remove.
    auto newest = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // symlink_status keeps a link to a folder from being listed; entries whose time cannot be read
    // are skipped.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            const auto t = fs::last_write_time(entry.path(), ec);
            if (!ec) newest = std::max(newest, t);
        }
    }
    return newest;
}

}  // namespace

int sweep_stale_downloads(std::chrono::seconds older_than) {
    // Anything changed after limit is kept: with older_than at 10 minutes, a folder whose newest
    // entry is 12 minutes old goes, while one with a file written 3 minutes ago stays.
    const auto limit = fs::file_time_type::clock::now() - older_than;
    int removed = 0;
    auto sweep = [&](const fs::path& path) {
        std::error_code ec;
        const auto changed = last_change(path);
        if (!changed || *changed > limit) return;
        // Never follows a link: only our own plain files and folders go.
        if (fs::is_symlink(fs::symlink_status(path, ec))) return;
        // Counts a path once when remove_all removed at least one entry without error, however
        // many files it held.
        if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
    };
    const fs::path dir = app_data_dir();
    {
        // try_to_lock instead of waiting: while an install holds its mutex, its temporary files
        // are live and are skipped this time.
        std::unique_lock ytdlp(install_mutex, std::try_to_lock);
        if (ytdlp.owns_lock()) sweep(dir / (std::string(YTDLP_PROGRAM_NAME) + ".download"));
        std::unique_lock deno(deno_install_mutex, std::try_to_lock);
        if (deno.owns_lock()) {
            sweep(dir / "deno.zip.download");
            sweep(dir / "deno.download");
        }
    }
    std::error_code ec;
    // The cache folder, found as the parent of any cache file, since cache_dir is not visible in
    // this file.
    const fs::path cache = cache_file_path(std::string("x")).parent_path();
    std::vector<fs::path> work;
    // Names are collected first and removed after the listing ends, so the directory is not
    // changed while it is iterated; a missing cache folder gives an empty list.
    for (const auto& entry : fs::directory_iterator(cache, ec))
        if (entry.path().filename().string().rfind(".download-", 0) == 0) work.push_back(entry.path());
    for (const fs::path& folder : work) sweep(folder);
    return removed;
}
