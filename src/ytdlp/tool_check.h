#pragma once
// The start-up look at the outside programs the online half needs: which yt-dlp, whether it runs
// and how old it is, and which JavaScript runtime it can use. Every step may start a program, so
// the check runs on a job thread and the first frame never waits for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "ytdlp/js_runtime.h"

// YouTube changes every few weeks; a yt-dlp older than this is offered an update.
inline constexpr std::chrono::days YTDLP_STALE_AFTER{60};
// The first release that takes "--js-runtimes"; older ones would reject the option.
inline constexpr std::chrono::sys_days YTDLP_JS_RUNTIMES_SINCE{std::chrono::year{2025} / 11 / 12};

enum class YtdlpState {
    missing,  // none found: the install prompt
    fresh,
    stale,   // older than YTDLP_STALE_AFTER, or a version we cannot read
    broken,  // found, but it does not start or fails on "--version"
};

struct ToolCheck {
    std::optional<std::filesystem::path> ytdlp_path;
    YtdlpState ytdlp_state = YtdlpState::missing;
    std::string ytdlp_version;  // as it printed it; empty when unknown
    std::optional<JsRuntime> js_runtime;
};

// The release date in yt-dlp's "--version" output ("2025.11.12", a nightly "2025.11.12.232930").
std::optional<std::chrono::sys_days> parse_ytdlp_version(const std::string& output);

// The state of the yt-dlp that printed output (nullopt: it did not start or failed) on day today.
YtdlpState ytdlp_state_of(const std::optional<std::string>& version_output, std::chrono::sys_days today);

// Whether the JavaScript runtime can be passed to this yt-dlp (it knows "--js-runtimes").
bool ytdlp_takes_js_runtimes(const std::string& version);

// Finds yt-dlp, reads its version and finds the JavaScript runtime. Blocking; a job thread.
ToolCheck check_tools();
