#pragma once
// Finding a program on the search path the way the system would start it, for outside programs
// whose full path must be handed on to another program. Blocking (a few file checks); any thread.

#include <filesystem>
#include <optional>
#include <string>

// The first "<folder>/<name>" on PATH that is a file this process may execute, or nullopt. Empty and
// relative entries of PATH are skipped; without PATH, the system's default path is searched. A name
// holding a slash is not looked up.
std::optional<std::filesystem::path> find_on_search_path(const std::string& name);
