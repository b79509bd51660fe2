#include "ytdlp/contract.h"

#include <atomic>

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

// A user's own configuration file could change the output name or format; no run reads it.
constexpr const char* IGNORE_CONFIG = "--ignore-config";

std::string ascii_lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

// The options every search and download starts with.
std::vector<std::string> common_args(const YtdlpRun& run) {
    std::vector<std::string> args = {IGNORE_CONFIG, "--encoding", "utf-8"};
    for (std::string& arg : js_runtime_args(run.js_runtime)) args.push_back(std::move(arg));
    return args;
}

// The one way every search and download is started: the program, the options above, and the stall
// watch. A run that prints no line on its standard output for stall_limit is ended (as is a
// cancelled one); each line also goes to on_line. The returned clock must outlive the run.
// Every new line yt-dlp prints (its steps, the progress) counts as a sign of life; the same line
// again does not (a progress stuck at one value, a step repeated for ever).
struct StallWatch {
    std::chrono::steady_clock::time_point last_line = std::chrono::steady_clock::now();
    std::string previous;
};
ProcessRequest ytdlp_request(const YtdlpRun& run, StallWatch& watch, std::chrono::milliseconds stall_limit,
                             std::function<void(const std::string&)> on_line = {}) {
    ProcessRequest request;
    request.program = run.program.string();
    request.args = common_args(run);
    request.on_stdout_line = [&watch, on_line = std::move(on_line)](const std::string& line) {
        if (line != watch.previous) watch.last_line = std::chrono::steady_clock::now();
        watch.previous = line;
        if (on_line) on_line(line);
    };
    request.time_limit = run.time_limit;
    request.should_stop = [&run, &watch, stall_limit] {
        return run.cancelled() || std::chrono::steady_clock::now() - watch.last_line > stall_limit;
    };
    return request;
}

std::string stall_message(std::chrono::milliseconds stall_limit, const char* what) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count();
    return std::to_string(seconds) + "초 동안 아무것도 받지 못해 " + what + " 멈췄어요. 다시 시도해 주세요";
}

// Runs the request for run; stopped_message is the error of a run that was ended for another
// reason than a cancel.
tl::expected<ProcessResult, std::string> run_checked(const YtdlpRun& run, ProcessRequest request,
                                                     const std::string& stopped_message = "") {
    auto result = run_process(request);
    if (!result) {
        if (run.on_notice) run.on_notice(YtdlpNotice{"yt-dlp를 실행할 수 없어요. 다시 설치해 주세요", true});
        return tl::unexpected(START_FAILURE_PREFIX + result.error());
    }
    if (result->stopped) {
        return tl::unexpected(run.cancelled() || stopped_message.empty() ? std::string(YTDLP_CANCELLED)
                                                                         : stopped_message);
    }
    if (result->timed_out) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*request.time_limit).count();
        return tl::unexpected(std::to_string(std::max<long long>(1, minutes)) +
                              "분이 지나도 끝나지 않아 다운로드를 멈췄어요. 다시 시도해 주세요");
    }
    if (run.on_notice) {
        if (auto notice = ytdlp_notice_from(result->err)) run.on_notice(*notice);
    }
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

std::optional<YtdlpNotice> ytdlp_notice_from(const std::string& stderr_bytes) {
    struct Rule {
        std::vector<const char*> needles;  // lower case
        YtdlpNotice notice;
    };
    static const Rule RULES[] = {
        {{"not a bot"}, {"유튜브가 로봇인지 확인하려고 해요. yt-dlp를 업데이트해 보세요", true}},
        {{"sign in", "log in", "login", "cookies"}, {"로그인해야 볼 수 있는 영상이에요", false}},
        {{"nsig extraction failed", "signature extraction failed", "challenge solving failed"},
         {"yt-dlp가 유튜브의 바뀐 방식을 못 읽어요. 업데이트해 주세요", true}},
        {{"js runtime", "javascript runtime"},
         {"자바스크립트 런타임이 없어 일부 형식이 빠질 수 있어요. deno를 설치해 주세요", true}},
    };
    std::vector<std::string> lines;
    for (const std::string& line : output_lines(utf8_lossy(stderr_bytes))) {
        if (line.rfind("WARNING:", 0) == 0 || line.rfind("ERROR:", 0) == 0)
            lines.push_back(ascii_lower(line));
    }
    for (const Rule& rule : RULES) {
        for (const std::string& line : lines) {
            for (const char* needle : rule.needles) {
                if (line.find(needle) != std::string::npos) return rule.notice;
            }
        }
    }
    return std::nullopt;
}

namespace {
std::atomic<long long> version_limit_ms{20000};
}  // namespace

std::chrono::milliseconds version_check_time_limit() {
    return std::chrono::milliseconds(version_limit_ms.load());
}

void set_version_check_time_limit(std::chrono::milliseconds limit) {
    version_limit_ms.store(limit.count());
}

bool ytdlp_presence_test() {
    ProcessRequest request{YTDLP_PROGRAM_NAME, {IGNORE_CONFIG, "--version"}, {}, {}};
    request.time_limit = version_check_time_limit();
    auto result = run_process(request);
    return result && result->exit_code == 0 && !result->timed_out;
}

std::optional<std::string> ytdlp_version_output(const std::filesystem::path& program) {
    ProcessRequest request{program.string(), {IGNORE_CONFIG, "--version"}, {}, {}};
    request.time_limit = version_check_time_limit();
    auto result = run_process(request);
    if (!result || result->exit_code != 0 || result->timed_out) return std::nullopt;
    return result->out;
}

tl::expected<std::string, std::string> run_ytdlp_search(const YtdlpRun& run, const std::string& target) {
    StallWatch watch;
    ProcessRequest request = ytdlp_request(run, watch, DOWNLOAD_STALL_LIMIT);
    for (const char* arg : {"--flat-playlist", "--dump-json", "--no-playlist"}) request.args.push_back(arg);
    request.args.push_back(target);
    request.extra_env = {{"PYTHONIOENCODING", "utf-8"}};
    return run_checked(run, std::move(request), stall_message(DOWNLOAD_STALL_LIMIT, "검색을"))
        .map([](ProcessResult&& result) { return std::move(result.out); });
}

tl::expected<void, std::string> run_ytdlp_download(const YtdlpRun& run,
                                                   const std::filesystem::path& output_path,
                                                   const std::string& address,
                                                   const std::function<void(int)>& on_percent,
                                                   std::chrono::milliseconds stall_limit) {
    // The output path is an output template to yt-dlp, where "%" starts a field: double it so a
    // folder name holding "%" is taken literally.
    std::string output_template;
    for (char ch : output_path.string()) {
        output_template.push_back(ch);
        if (ch == '%') output_template.push_back('%');
    }
    // "--newline" and the progress template make yt-dlp print each progress update as a line of
    // its own on standard output, which arrives here while the download runs; every line (its steps,
    // the progress) counts as a sign of life. The address comes after "--", so even one starting
    // with "-" is never read as an option.
    StallWatch watch;
    ProcessRequest request = ytdlp_request(run, watch, stall_limit, [&on_percent](const std::string& line) {
        if (!on_percent) return;
        if (const int percent = progress_percent(line); percent >= 0) on_percent(percent);
    });
    for (std::string arg :
         {std::string("--no-playlist"), std::string("-f"), std::string("bestaudio[ext=m4a]/140"),
          std::string("--newline"), std::string("--progress-template"),
          std::string("download:") + PROGRESS_PREFIX + "%(progress._percent_str)s", std::string("-o"),
          output_template, std::string("--"), address}) {
        request.args.push_back(std::move(arg));
    }
    return run_checked(run, std::move(request), stall_message(stall_limit, "다운로드를"))
        .map([](ProcessResult&&) {});
}

int ytdlp_progress_percent(const std::string& line) {
    return progress_percent(line);
}
