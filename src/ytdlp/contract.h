#pragma once
// Everything tunevox passes to yt-dlp and relies on, in one place: the presence test, the search
// and download command lines, and how a failed run becomes a one-line message. Blocking; called on
// job threads (the presence test also once on the UI thread at start-up).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// The bare program name looked up on the program search path, and the file name of an installed
// copy in app_data_dir or beside our executable.
inline constexpr const char* YTDLP_PROGRAM_NAME = "yt-dlp";

// "yt-dlp 오류: " + the last non-blank line of the error output (decoded as UTF-8, invalid
// sequences as U+FFFD), or + "알 수 없는 오류" when there is none.
std::string ytdlp_failure_text(const std::string& stderr_bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes);

// The lines of text, split at "\n" with a "\r" before it dropped; a final "\n" makes no extra line.
std::vector<std::string> output_lines(const std::string& text);

// The percentage (0..100) in one line of the download's progress output, or -1 when the line is
// not a progress line or yt-dlp does not know the percentage yet ("NA", "Unknown %").
int ytdlp_progress_percent(const std::string& line);

// Runs the bare name "yt-dlp" with "--version"; true when it starts and exits with 0.
bool ytdlp_presence_test();

// Runs the search for target (a "ytsearch15:" query or a link) and returns its standard output.
// Error: the finished message for a program that cannot start or exits with a code other than 0.
tl::expected<std::string, std::string> run_ytdlp_search(const std::filesystem::path& ytdlp_path,
                                                        const std::string& target);

// Runs the download of the video at watch_address into output_path. on_percent, when set, is called
// on the calling thread with the download progress (0..100) as yt-dlp reports it.
// Error: the finished message, as for the search.
tl::expected<void, std::string> run_ytdlp_download(const std::filesystem::path& ytdlp_path,
                                                   const std::filesystem::path& output_path,
                                                   const std::string& watch_address,
                                                   const std::function<void(int)>& on_percent);
