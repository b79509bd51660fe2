#pragma once
// The App side of the song folder ("노래 폴더"): the chosen folders, the connection the window
// searches through, what was typed and found, and the background scan's bookkeeping. UI thread
// only; the scan's own connection travels to the job and comes back with its event.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/song_library.h"

// How often the folders are walked again to notice added, changed and removed files; a walk
// that finds nothing new only stat()s each file (about 12 ms per thousand files).
inline constexpr std::chrono::seconds SONG_RESCAN_INTERVAL{30};

struct SongFolderState {
    std::vector<std::filesystem::path> folders;  // absolute, in the order they were added
    std::string query;
    std::vector<SongHit> hits;
    // One line under the folders: a database made anew, a failed scan or search, a missing folder.
    std::optional<std::string> message;
    std::size_t song_count = 0;
    bool scanning = false;     // a scan job is running; at most one at a time
    bool scan_wanted = false;  // the folders changed: scan as soon as the running one ends
    std::optional<std::chrono::steady_clock::time_point> last_scan;  // when the last scan ended
    // The window's search connection, opened once the first scan has checked the file.
    std::optional<SongLibrary> search;
    // The scan's connection, kept between scans so the file is checked only once per run; absent
    // while a scan job holds it.
    std::shared_ptr<SongLibrary> scanner;
};
