#pragma once
// The song folder's index: the audio files of the chosen folders in a small SQLite database (one
// row per file, with its file name, the container's title and artist, their Korean initials, its
// size and modification time, and a song number), searched through an FTS5 trigram index.
//
// Threads: one SongLibrary is one database connection and is used by one thread at a time (it is
// movable between threads, never shared). Each thread that needs the index opens its own: the
// scan job writes through its own connection while the window and any server thread search
// through theirs. The database runs in WAL mode, so searches read the last finished scan while the
// next one is written, and a writer never waits on a reader.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3;

// The database's file name in the data folder.
inline constexpr const char* SONG_LIBRARY_FILE_NAME = "songs.sqlite";
// How many hits a search returns at most unless told otherwise.
inline constexpr std::size_t SONG_SEARCH_LIMIT = 50;

// One indexed file. id is the row's key in this database (what a reservation from elsewhere refers
// to, never a path); number is the song number shown to users: given once per path, never reused,
// and kept when the file changes, vanishes for a while or its folder is removed and added again.
struct SongHit {
    std::int64_t id = 0;
    std::int64_t number = 0;
    std::string title;   // the container's title, else the file name without its extension
    std::string artist;  // empty when the file states none
    std::filesystem::path path;
};

// What a rescan did.
struct ScanReport {
    std::size_t added = 0;    // files new to the index
    std::size_t changed = 0;  // files whose size or modification time changed, read again
    std::size_t removed = 0;  // rows of files that vanished or whose folder is no longer chosen
    std::size_t kept = 0;     // files unchanged since the last scan (only stat'ed)
    // Chosen folders that do not exist or cannot be read; their rows are kept as they were, so a
    // drive that is not plugged in keeps its songs and numbers.
    std::vector<std::filesystem::path> missing_folders;
    bool cancelled = false;  // stopped by the cancel flag; what was written so far stays

    bool changed_anything() const { return added + changed + removed > 0; }
};

// The audio file name extensions the index takes (lower case, no dot): the ones the program plays.
// An UltraStar song text (".txt" with a "#BPM:" line) beside one of them gives that file its title
// and artist; the text itself is no row.
const std::vector<std::string>& song_file_extensions();

class SongLibrary {
  public:
    // What open gives: the connection, and a one-line Korean notice when the file was unreadable
    // or damaged and has been replaced by an empty database (the next scan fills it again).
    struct Opened;

    // Opens (creating when absent) the database at file. A file that is no SQLite database, is
    // damaged or has a schema this program does not know is moved aside and made anew; the error
    // is a one-line Korean message only when no database can be made at file at all.
    static tl::expected<Opened, std::string> open(const std::filesystem::path& file);
    // Opens a database that open has made or checked, for searching: no file is created, checked at
    // length or replaced, so it costs a few milliseconds at most (fit for the UI thread). Error: a
    // one-line Korean message when there is none yet or it is not of this program's schema.
    static tl::expected<SongLibrary, std::string> open_existing(const std::filesystem::path& file);

    ~SongLibrary();
    SongLibrary(SongLibrary&& other) noexcept;
    SongLibrary& operator=(SongLibrary&& other) noexcept;
    SongLibrary(const SongLibrary&) = delete;
    SongLibrary& operator=(const SongLibrary&) = delete;

    // Walks folders (recursively, without following links to folders) and brings the index up to
    // date: new and changed files are read (tags without decoding), unchanged ones only stat'ed,
    // rows of vanished files and of folders no longer in the list dropped. Writes in short
    // transactions so searches on other connections see progress. cancel, when set, stops the walk
    // between files. Error: a one-line Korean message when the database refused a write.
    tl::expected<ScanReport, std::string> rescan(const std::vector<std::filesystem::path>& folders,
                                                 const std::atomic<bool>* cancel = nullptr);

    // Hits for what a user typed, best first, at most limit:
    //  - only digits: the song with that number first, then text hits for the digits;
    //  - only Korean initials ("ㅇㄹㄹ"): songs whose title, artist or file name has them in a row;
    //  - otherwise every word must occur (in any case) in the title, the artist or the file name;
    //    words of three characters or more go through the trigram index, shorter ones are matched
    //    by substring.
    // A blank query gives no hits. Error: a one-line Korean message (the database failed).
    tl::expected<std::vector<SongHit>, std::string> search(std::string_view query,
                                                           std::size_t limit = SONG_SEARCH_LIMIT) const;

    // The row with this id, if it is still indexed.
    tl::expected<std::optional<SongHit>, std::string> find(std::int64_t id) const;
    // How many files are indexed.
    tl::expected<std::size_t, std::string> count() const;

  private:
    explicit SongLibrary(sqlite3* db);
    sqlite3* db_ = nullptr;
};

struct SongLibrary::Opened {
    SongLibrary library;
    std::optional<std::string> notice;
};
