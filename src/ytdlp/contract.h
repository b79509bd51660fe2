#pragma once
// Everything tunevox passes to yt-dlp and relies on, in one place: the presence test, the search
// and download command lines, and how a failed run becomes a one-line message. Blocking; called on
// job threads (the presence test also once on the UI thread at start-up).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ytdlp/js_runtime.h"

// The bare program name looked up on the program search path, and the file name of an installed
// copy in app_data_dir or beside our executable.
inline constexpr const char* YTDLP_PROGRAM_NAME = "yt-dlp";

// The error text of a run that was cancelled; the job reports it as a cancellation, not a failure.
inline constexpr const char* YTDLP_CANCELLED = "취소했어요";

// A download that prints nothing for this long is ended.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// One line for the track picker about something yt-dlp warned of or failed on (no JavaScript
// runtime, a bot check, a sign-in); offer_update when installing or updating would help.
struct YtdlpNotice {
    std::string text;
    bool offer_update = false;
    bool operator==(const YtdlpNotice&) const = default;
};

// How to run yt-dlp for a search or a download.
struct YtdlpRun {
    std::filesystem::path program;
    // Passed to yt-dlp explicitly; absent when none is usable or this yt-dlp is too old to take it.
    std::optional<JsRuntime> js_runtime;
    // Set by another thread to end the run; may be null.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // Called on the calling thread after the run with the one line worth showing, if any.
    std::function<void(const YtdlpNotice&)> on_notice;
    // A download that has not finished after this long is ended (a host that drips for ever, a
    // yt-dlp that keeps printing without getting anywhere); nothing: no limit.
    std::optional<std::chrono::milliseconds> time_limit = {};

    bool cancelled() const { return cancel && cancel->load(); }
};

// The notice for a run's error output: the WARNING and ERROR lines that matter, the most useful
// one first (bot check, sign-in, an outdated yt-dlp, no JavaScript runtime); nullopt when none.
std::optional<YtdlpNotice> ytdlp_notice_from(const std::string& stderr_bytes);

// "yt-dlp 오류: " + the last non-blank line of the error output (decoded as UTF-8, invalid
// sequences as U+FFFD), or + "알 수 없는 오류" when there is none.
std::string ytdlp_failure_text(const std::string& stderr_bytes);

// The percentage (0..100) in one line of the download's progress output, or -1 when the line is
// not a progress line or yt-dlp does not know the percentage yet ("NA", "Unknown %").
int ytdlp_progress_percent(const std::string& line);

// How long a "--version" run of the start-up check may take (yt-dlp is a slow Python start on a
// loaded machine, a few seconds); one that hangs is killed and counts as broken. Tests shorten it.
std::chrono::milliseconds version_check_time_limit();
void set_version_check_time_limit(std::chrono::milliseconds limit);

// Runs the bare name "yt-dlp" with "--ignore-config", "--version"; true when it starts and exits
// with 0.
bool ytdlp_presence_test();

// The standard output of "<program> --ignore-config --version", or nullopt when it cannot start or
// exits with a code other than 0.
std::optional<std::string> ytdlp_version_output(const std::filesystem::path& program);

// Runs the search for target (a "ytsearch15:" query or a link) and returns its standard output.
// Error: the finished message for a program that cannot start or exits with a code other than 0,
// or YTDLP_CANCELLED.
tl::expected<std::string, std::string> run_ytdlp_search(const YtdlpRun& run, const std::string& target);

// Runs the download of the page at address into output_path. on_percent, when set, is called on the
// calling thread with the download progress (0..100) as yt-dlp reports it. A run that prints no line
// for stall_limit is ended.
// Error: the finished message, as for the search, or the stall message.
tl::expected<void, std::string> run_ytdlp_download(
    const YtdlpRun& run, const std::filesystem::path& output_path, const std::string& address,
    const std::function<void(int)>& on_percent, std::chrono::milliseconds stall_limit = DOWNLOAD_STALL_LIMIT);
