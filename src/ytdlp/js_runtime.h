#pragma once
// The JavaScript runtime that yt-dlp needs for YouTube: deno in our data folder, else a deno or node
// on the search path that is new enough. Looking it up runs each candidate once, so it happens on a
// job thread, never before the first frame.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct JsRuntime {
    std::string name;  // "deno" or "node", as yt-dlp names them
    std::filesystem::path path;
    bool operator==(const JsRuntime&) const = default;
};

struct ProgramVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const ProgramVersion&) const = default;
};

// The oldest versions yt-dlp can use.
inline constexpr ProgramVersion MIN_DENO_VERSION{2, 3, 0};
inline constexpr ProgramVersion MIN_NODE_VERSION{22, 0, 0};

// The file name of deno, in our data folder and inside the release archive.
inline constexpr const char* DENO_PROGRAM_NAME = "deno";

// The version in "deno --version" output ("deno 2.3.1 (stable, release, ...)" on its first line).
std::optional<ProgramVersion> parse_deno_version(const std::string& output);
// The version in "node --version" output ("v22.11.0").
std::optional<ProgramVersion> parse_node_version(const std::string& output);

// Runs the program once with "--version"; the runtime when it answers with a version at least the
// minimum for its name.
std::optional<JsRuntime> usable_js_runtime(const std::string& name, const std::filesystem::path& path);

// app_data_dir/"deno", else deno on the search path, else node on the search path; the first that is
// usable. Blocking.
std::optional<JsRuntime> locate_js_runtime();

// The arguments that make yt-dlp use exactly this runtime: deno is enabled by default and only needs
// its path; any other runtime replaces the defaults. Nothing when there is no runtime.
std::vector<std::string> js_runtime_args(const std::optional<JsRuntime>& runtime);
