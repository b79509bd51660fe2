/*
 * Tests for an entry without following links, and finds where a name's extension starts.
 */
#include "base/file_system.h"

#include <string>
#include <system_error>

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status examines the link itself, not its target. With an error_code it reports a
    // failure as a status that exists() rejects, so an unreadable path counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::size_t extension_dot(std::string_view file_name) {
    if (file_name == "..") return std::string_view::npos;
    const std::size_t dot = file_name.rfind('.');
    // rfind finds the last dot, so "a.tar.gz" gives 5. A dot at 0 marks a hidden name, not an
    // extension.
    return dot == 0 ? std::string_view::npos : dot;
}
