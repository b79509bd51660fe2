// The App's song folder: the folder list kept with the settings, the window's searches on its own
// connection, and one background scan at a time (when the folders change, and every
// SONG_RESCAN_INTERVAL to notice what changed inside them). UI thread.

#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/jobs.h"
#include "base/utf8.h"

namespace fs = std::filesystem;

void App::add_song_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    absolute = absolute.lexically_normal();
    if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
    // The list is kept as JSON text, which holds only UTF-8.
    if (!is_valid_utf8(absolute.native())) {
        song_folder.message = "이 폴더 이름은 저장할 수 없어요 (UTF-8이 아니에요)";
        return;
    }
    auto& folders = song_folder.folders;
    if (std::find(folders.begin(), folders.end(), absolute) != folders.end()) {
        song_folder.message = "이미 추가한 폴더예요";
        return;
    }
    folders.push_back(std::move(absolute));
    song_folder.message.reset();
    song_folder.scan_wanted = true;
}

void App::remove_song_folder(std::size_t index) {
    auto& folders = song_folder.folders;
    if (index >= folders.size()) return;
    folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(index));
    song_folder.scan_wanted = true;
}

void App::search_song_folder() {
    song_folder.hits.clear();
    if (!song_folder.search) return;
    auto hits = song_folder.search->search(song_folder.query);
    if (!hits) {
        // A damaged file shows here first; the next scan checks it and makes it anew.
        song_folder.message = std::move(hits.error());
        song_folder.search.reset();
        song_folder.scan_wanted = true;
        return;
    }
    song_folder.hits = std::move(*hits);
}

void App::update_song_folder(std::chrono::steady_clock::time_point now) {
    SongFolderState& f = song_folder;
    if (!env_.song_library_file || f.scanning) return;
    const bool due = f.last_scan && now - *f.last_scan >= SONG_RESCAN_INTERVAL && !f.folders.empty();
    if (!f.scan_wanted && !due) return;
    f.scan_wanted = false;
    f.scanning = true;
    if (!f.search) f.scanner.reset();  // a connection that failed a search is not reused for writing
    spawn_song_scan_job(jobs_tx, ctx, *env_.song_library_file, std::move(f.scanner), f.folders);
}

void App::apply(job::SongFolderScanned&& event) {
    SongFolderState& f = song_folder;
    f.scanning = false;
    f.last_scan = now_;
    f.scanner = std::move(event.scanner);
    f.song_count = event.songs;
    if (!event.report) {
        f.message = std::move(event.report.error());
        return;
    }
    if (event.notice) {
        f.message = std::move(event.notice);
    } else if (!event.report->missing_folders.empty()) {
        f.message = "찾을 수 없는 폴더가 있어요: " + event.report->missing_folders.front().string();
    } else if (f.message && !f.scan_wanted) {
        f.message.reset();
    }
    const bool fresh = !f.search;
    if (fresh) {
        auto opened = SongLibrary::open_existing(*env_.song_library_file);
        if (!opened) {
            f.message = std::move(opened.error());
            return;
        }
        f.search.emplace(std::move(*opened));
    }
    if (fresh || event.report->changed_anything()) search_song_folder();
}
