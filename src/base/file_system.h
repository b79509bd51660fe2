#pragma once
// File names and the question "is anything there". Any thread.

#include <cstddef>
#include <filesystem>
#include <string_view>

// True when anything exists at path: a file, a folder, any other kind of entry, or a symbolic link
// even when its target is missing (the link itself is there, and nothing is ever written through
// it). A path that cannot be examined (a folder on the way that cannot be read) counts as nothing.
bool path_exists(const std::filesystem::path& path);

// The position of the dot that starts the last extension of a file name, or npos when it has none:
// no dot at all, a name whose only dot is its first character (".profile"), or the name "..".
std::size_t extension_dot(std::string_view file_name);
