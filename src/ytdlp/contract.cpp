#include "ytdlp/contract.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "platform/process.h"

namespace {

constexpr const char* START_FAILURE_PREFIX = "yt-dlp 실행 실패: ";
constexpr const char* RUN_FAILURE_PREFIX = "yt-dlp 오류: ";
constexpr const char* UNKNOWN_ERROR = "알 수 없는 오류";

// yt-dlp prints one line per progress update with this prefix followed by its percentage text,
// for example "tunevox-progress  42.5%".
constexpr const char* PROGRESS_PREFIX = "tunevox-progress ";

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
