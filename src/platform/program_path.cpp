#include "platform/program_path.h"

#include <unistd.h>

#include <system_error>

#include "platform/env_settings.h"

namespace fs = std::filesystem;

std::optional<fs::path> find_on_search_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    // Without PATH, the system's default search path, as the C library would use it.
    std::optional<std::string> path = env_setting("PATH");
    if (!path) {
        char fallback[256] = {};
        if (::confstr(_CS_PATH, fallback, sizeof fallback) == 0) return std::nullopt;
        path = std::string(fallback);
    }
    const std::string& folders = *path;
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry means the current folder and a relative one a folder below it; neither
        // may decide which program runs.
        if (end > start && folders[start] == '/') {
            const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}
