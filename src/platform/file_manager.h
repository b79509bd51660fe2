#pragma once
// Shows a folder in the desktop's file manager (xdg-open on Linux), as a child process started
// from an argument list. Blocking until the opener returns; call it from a job thread.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

// Error: the opener's own text (why it could not start, or its error output).
tl::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder);
