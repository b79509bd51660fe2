/*
 * Checks the outside tools at start-up. check_tools looks for yt-dlp in the same places as
 * locate_ytdlp and runs "--version" once. It classifies that output with ytdlp_state_of, and both
 * ytdlp_state_of and ytdlp_takes_js_runtimes rely on parse_ytdlp_version reading the leading date.
 * The JavaScript runtime is located on its own, afterwards.
 */
#include "ytdlp/tool_check.h"

#include <charconv>

#include "ytdlp/contract.h"
#include "ytdlp/locator.h"

namespace chr = std::chrono;

std::optional<chr::sys_days> parse_ytdlp_version(const std::string& output) {
    // Leading white space is allowed; the date is YYYY.MM.DD with anything after a further dot.
    size_t pos = output.find_first_not_of(" \t\r\n");
    // Empty or all-whitespace output has no date.
    if (pos == std::string::npos) return std::nullopt;
    int parts[3] = {};
    const char* p = output.data() + pos;
    const char* end = output.data() + output.size();
    for (int i = 0; i < 3; ++i) {
        const char* start = p;
        const auto [after, ec] = std::from_chars(p, end, parts[i]);
        // The width check rejects "2025.1.12", since the month has one digit. "2025.11.12.232930"
        // reads 2025, 11 and 12 and stops at the fourth dot.
        if (ec != std::errc() || after - start != (i == 0 ? 4 : 2)) return std::nullopt;
        p = after;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    // The date must end the text or be followed by a dot, CR, LF or space, so "2025.11.12a" is
    // rejected.
    if (p != end && *p != '.' && *p != '\n' && *p != '\r' && *p != ' ') return std::nullopt;
    const chr::year_month_day date{chr::year{parts[0]}, chr::month{static_cast<unsigned>(parts[1])},
                                   chr::day{static_cast<unsigned>(parts[2])}};
    // ok() rejects impossible dates such as month 13 or 2025.02.30.
    if (!date.ok()) return std::nullopt;
    return chr::sys_days(date);
}

YtdlpState ytdlp_state_of(const std::optional<std::string>& version_output, chr::sys_days today) {
    if (!version_output) return YtdlpState::broken;
    const auto released = parse_ytdlp_version(*version_output);
    // An unreadable date is stale. Released 2025.01.01 is 60 days old on 2025.03.02 and still
    // fresh, but on 2025.03.03 it is 61 days old and stale.
    if (!released || today - *released > YTDLP_STALE_AFTER) return YtdlpState::stale;
    return YtdlpState::fresh;
}

bool ytdlp_takes_js_runtimes(const std::string& version) {
    const auto released = parse_ytdlp_version(version);
    // An unreadable version gives false, so the option is withheld.
    return released && *released >= YTDLP_JS_RUNTIMES_SINCE;
}

ToolCheck check_tools() {
    ToolCheck check;
    // The same places as locate_ytdlp; on the search path the presence test's run gives the version
    // too, so yt-dlp (a slow Python start) runs once.
    std::optional<std::string> output;
    // An installed copy is kept even when its run fails, which gives broken rather than a
    // fall-through to the bare name.
    if ((check.ytdlp_path = installed_ytdlp())) {
        output = ytdlp_version_output(*check.ytdlp_path);
    } else if ((output = ytdlp_version_output(YTDLP_PROGRAM_NAME))) {
        check.ytdlp_path = std::filesystem::path(YTDLP_PROGRAM_NAME);
    }
    if (check.ytdlp_path) {
        // Only the first line is kept; with no line break the whole output is kept.
        if (output) check.ytdlp_version = output->substr(0, output->find_first_of("\r\n"));
        check.ytdlp_state = ytdlp_state_of(output, chr::floor<chr::days>(chr::system_clock::now()));
    }
    check.js_runtime = locate_js_runtime();
    return check;
}
