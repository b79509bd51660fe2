#include "ytdlp/contract.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/process.h"

namespace {

constexpr const char* START_FAILURE_PREFIX = "yt-dlp 실행 실패: ";
constexpr const char* RUN_FAILURE_PREFIX = "yt-dlp 오류: ";
constexpr const char* UNKNOWN_ERROR = "알 수 없는 오류";

// yt-dlp prints one line per progress update with this prefix followed by its percentage text,
// for example "tunevox-progress  42.5%".
constexpr const char* PROGRESS_PREFIX = "tunevox-progress ";

// Decodes one code point of valid UTF-8 at text[i] and advances i past it.
std::uint32_t next_code_point(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    std::uint32_t cp = lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_blank(const std::string& valid_utf8) {
    for (size_t i = 0; i < valid_utf8.size();) {
        if (!is_white_space(next_code_point(valid_utf8, i))) return false;
    }
    return true;
}

// The percentage in a progress line, or -1 when the line is not one or yt-dlp does not know it
// yet ("NA", "Unknown %").
int progress_percent(const std::string& line) {
    const std::string prefix = PROGRESS_PREFIX;
    if (line.compare(0, prefix.size(), prefix) != 0) return -1;
    const char* p = line.data() + prefix.size();
    const char* end = line.data() + line.size();
    while (p != end && *p == ' ') ++p;
    double value = 0;
    const auto [after, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || after == end || *after != '%' || !std::isfinite(value)) return -1;
    return static_cast<int>(std::clamp(std::floor(value), 0.0, 100.0));
}

tl::expected<ProcessResult, std::string> run(ProcessRequest request) {
    auto result = run_process(request);
    if (!result) return tl::unexpected(START_FAILURE_PREFIX + result.error());
    if (result->exit_code != 0) return tl::unexpected(ytdlp_failure_text(result->err));
    return result;
}

}  // namespace

std::string utf8_lossy(const std::string& bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The ranges of the first continuation byte exclude overlong forms, surrogates and code
        // points above U+10FFFF; an invalid byte ends the sequence and is looked at again.
        int needed = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < needed; ++k, ++j) {
            if (j >= bytes.size() || byte(j) < lower || byte(j) > upper) {
                complete = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        if (complete) {
            out.append(bytes, i, j - i);
        } else {
            out += REPLACEMENT;
        }
        i = j;
    }
    return out;
}

std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string ytdlp_failure_text(const std::string& stderr_bytes) {
    std::string last;
    for (std::string& line : output_lines(utf8_lossy(stderr_bytes)))
        if (!is_blank(line)) last = std::move(line);
    return RUN_FAILURE_PREFIX + (last.empty() ? std::string(UNKNOWN_ERROR) : last);
}

bool ytdlp_presence_test() {
    auto result = run_process(ProcessRequest{YTDLP_PROGRAM_NAME, {"--version"}, {}, {}});
    return result && result->exit_code == 0;
}

tl::expected<std::string, std::string> run_ytdlp_search(const std::filesystem::path& ytdlp_path,
                                                        const std::string& target) {
    ProcessRequest request;
    request.program = ytdlp_path.string();
    request.args = {"--encoding",    "utf-8", "--flat-playlist", "--dump-json", "--no-warnings",
                    "--no-playlist", target};
    request.extra_env = {{"PYTHONIOENCODING", "utf-8"}};
    return run(std::move(request)).map([](ProcessResult&& result) { return std::move(result.out); });
}

tl::expected<void, std::string> run_ytdlp_download(const std::filesystem::path& ytdlp_path,
                                                   const std::filesystem::path& output_path,
                                                   const std::string& watch_address,
                                                   const std::function<void(int)>& on_percent) {
    // The output path is an output template to yt-dlp, where "%" starts a field: double it so a
    // folder name holding "%" is taken literally.
    std::string output_template;
    for (char ch : output_path.string()) {
        output_template.push_back(ch);
        if (ch == '%') output_template.push_back('%');
    }
    ProcessRequest request;
    request.program = ytdlp_path.string();
    // "--newline" and the progress template make yt-dlp print each progress update as a line of
    // its own on standard output, which arrives here while the download runs.
    request.args = {"--encoding",
                    "utf-8",
                    "--no-warnings",
                    "--no-playlist",
                    "-f",
                    "bestaudio[ext=m4a]/140",
                    "--newline",
                    "--progress-template",
                    std::string("download:") + PROGRESS_PREFIX + "%(progress._percent_str)s",
                    "-o",
                    output_template,
                    watch_address};
    if (on_percent) {
        request.on_stdout_line = [&on_percent](const std::string& line) {
            if (const int percent = progress_percent(line); percent >= 0) on_percent(percent);
        };
    }
    return run(std::move(request)).map([](ProcessResult&&) {});
}

int ytdlp_progress_percent(const std::string& line) {
    return progress_percent(line);
}
