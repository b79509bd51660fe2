#pragma once
// Small files replaced as a whole: the new bytes go to a temporary file beside the target, are
// flushed to the disk, and the temporary file is renamed over the target. A reader (or a crash)
// sees the old file or the new one, never a mix; of two writers the later rename wins. Any thread;
// blocking (the caller keeps it off the audio threads and, for speed, off the UI thread).

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Creates the folder (and its parents) when missing. Error: a one-line description.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                      std::string_view bytes);

// The whole file. Error: a one-line description naming the file and the system's reason.
tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Removes temporary files of write_file_atomically left in folder by a program that was killed
// during a write (".<name>.tmp.<pid>.<n>"): those whose writer process is gone, and any older than
// a day (its process id may have been reused). Returns how many went. Any thread.
int sweep_stale_temporaries(const std::filesystem::path& folder);
