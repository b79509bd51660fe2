/*
 * Finds a JavaScript runtime for yt-dlp: locate_js_runtime tries the deno in app_data_dir unless
 * that folder is shared, then deno and node on the search path. usable_js_runtime runs each
 * candidate with --version, parses the first output line and accepts it only at or above the
 * minimum version. js_runtime_args turns the chosen runtime into yt-dlp options.
 */
#include "ytdlp/js_runtime.h"

#include "ytdlp/contract.h"

#include <charconv>

#include "base/file_system.h"
#include "platform/app_dirs.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "ytdlp/locator.h"

namespace fs = std::filesystem;

namespace {

// "MAJOR.MINOR.PATCH" at text[pos], the patch optional; digits only.
std::optional<ProgramVersion> parse_dotted(const std::string& text, size_t pos) {
    // Example: "2.3.1 (stable" gives 2.3.1 and ignores the rest; "22.11" gives 22.11.0; "1.2."
    // gives 1.2.0; "2" or "x.1" gives nothing.
    ProgramVersion version;
    int* parts[] = {&version.major, &version.minor, &version.patch};
    const char* p = text.data() + pos;
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        const auto [after, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc()) {
            if (i == 2) break;
            return std::nullopt;
        }
        p = after;
        if (i < 2) {
            if (p == end || *p != '.') {
                if (i == 1) break;
                return std::nullopt;
            }
            ++p;
        }
    }
    return version;
}

std::string first_line(const std::string& text) {
    // Without a newline the whole text is the line; a trailing "\r" is kept, but parsing stops
    // before it.
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<ProgramVersion> parse_deno_version(const std::string& output) {
    const std::string line = first_line(output);
    const std::string prefix = "deno ";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    return parse_dotted(line, prefix.size());
}

std::optional<ProgramVersion> parse_node_version(const std::string& output) {
    const std::string line = first_line(output);
    if (line.empty() || line[0] != 'v') return std::nullopt;
    return parse_dotted(line, 1);
}

std::optional<JsRuntime> usable_js_runtime(const std::string& name, const fs::path& path) {
    ProcessRequest request{path.string(), {"--version"}, {}, {}};
    request.time_limit = version_check_time_limit();
    auto ran = run_process(request);
    // A program that cannot run, exits non-zero or hits the time limit counts as unusable.
    if (!ran || ran->exit_code != 0 || ran->timed_out) return std::nullopt;
    // Any name other than "deno" is read as node output.
    const bool deno = name == "deno";
    const auto version = deno ? parse_deno_version(ran->out) : parse_node_version(ran->out);
    if (!version || *version < (deno ? MIN_DENO_VERSION : MIN_NODE_VERSION)) return std::nullopt;
    return JsRuntime{name, path};
}

std::optional<JsRuntime> locate_js_runtime() {
    // As for yt-dlp: a deno in a data folder that someone else could have written is never run.
    if (const fs::path dir = app_data_dir(); !is_shared_dir(dir)) {
        if (const fs::path own = dir / DENO_PROGRAM_NAME; path_exists(own)) {
            // An own deno that is too old or does not answer falls through to the search path
            // rather than ending the search.
            if (auto runtime = usable_js_runtime("deno", own)) return runtime;
        }
    }
    for (const char* name : {"deno", "node"}) {
        if (const auto path = find_on_search_path(name)) {
            if (auto runtime = usable_js_runtime(name, *path)) return runtime;
        }
    }
    return std::nullopt;
}

std::vector<std::string> js_runtime_args(const std::optional<JsRuntime>& runtime) {
    if (!runtime) return {};
    const std::string spec = runtime->name + ":" + runtime->path.string();
    // Example: deno at /x/deno gives "--js-runtimes deno:/x/deno"; node puts "--no-js-runtimes"
    // first so the defaults are switched off.
    if (runtime->name == "deno") return {"--js-runtimes", spec};
    return {"--no-js-runtimes", "--js-runtimes", spec};
}
