#pragma once
// The native file-open dialog, run modally on the UI thread: the call returns when the user picks a
// file or cancels. While it is open, while_open (when given) is called about every 33 ms on the
// same thread, so the window behind it keeps drawing its frames (the lyrics and the clock move on).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One named filter: the dialog lists only files whose extension is one of these (ASCII case
// ignored). Extensions are given without the dot, e.g. "mp3".
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// UI thread. The chosen file, or nothing when the user cancels or the dialog cannot be shown.
std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::function<void()>& while_open = {});

// UI thread. Several files may be chosen at once; they come in the dialog's order. Empty when the
// user cancels or the dialog cannot be shown.
std::vector<std::filesystem::path> open_files_dialog(const FileFilter& filter,
                                                     const std::function<void()>& while_open = {});

// UI thread. The chosen folder, or nothing when the user cancels or the dialog cannot be shown.
std::optional<std::filesystem::path> open_folder_dialog(const std::function<void()>& while_open = {});
