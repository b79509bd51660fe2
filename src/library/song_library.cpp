#include "library/song_library.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "library/hangul_initials.h"
#include "library/media_tags.h"

namespace fs = std::filesystem;

namespace {

// The schema this program writes; a database stating another one is made anew.
constexpr int SCHEMA_VERSION = 1;
// Files read per write transaction: small enough that a search on another connection sees a
// growing index during a first scan, large enough that the commits cost little.
constexpr std::size_t FILES_PER_TRANSACTION = 200;
// How long a statement waits for another connection's lock before it fails. In WAL mode readers
// and the one writer do not lock each other out; this only covers a checkpoint or a second writer.
constexpr int BUSY_TIMEOUT_MS = 250;
// The trigram index matches words of this many characters or more; shorter ones by substring.
constexpr std::size_t TRIGRAM_CHARACTERS = 3;

const char* const OPEN_ERROR = "노래 폴더 목록을 열 수 없어요: ";
const char* const READ_ERROR = "노래 폴더 목록을 읽지 못했어요: ";
const char* const WRITE_ERROR = "노래 폴더 목록을 저장하지 못했어요: ";
const char* const REBUILT_NOTICE = "노래 폴더 목록 파일이 손상되어 새로 만들었어요. 폴더를 다시 읽어요.";

// Tables: numbers is never pruned, so a path keeps its number for good; songs holds the files
// indexed now; songs_fts is the trigram index over songs' text, kept in step by the triggers.
// Paths are BLOBs of the file system's bytes (names need not be UTF-8); every TEXT is UTF-8.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS numbers(
  path BLOB PRIMARY KEY,
  number INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS songs(
  id INTEGER PRIMARY KEY,
  path BLOB NOT NULL UNIQUE,
  folder BLOB NOT NULL,
  number INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  initials TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS songs_number ON songs(number);
CREATE VIRTUAL TABLE IF NOT EXISTS songs_fts USING fts5(
  title, artist, rel_path, content='songs', content_rowid='id', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS songs_ai AFTER INSERT ON songs BEGIN
  INSERT INTO songs_fts(rowid, title, artist, rel_path) VALUES (new.id, new.title, new.artist, new.rel_path);
END;
CREATE TRIGGER IF NOT EXISTS songs_ad AFTER DELETE ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, title, artist, rel_path)
    VALUES ('delete', old.id, old.title, old.artist, old.rel_path);
END;
CREATE TRIGGER IF NOT EXISTS songs_au AFTER UPDATE ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, title, artist, rel_path)
    VALUES ('delete', old.id, old.title, old.artist, old.rel_path);
  INSERT INTO songs_fts(rowid, title, artist, rel_path) VALUES (new.id, new.title, new.artist, new.rel_path);
END;
)sql";

std::string db_error(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// One prepared statement; values are only ever bound, never spliced into the text.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        ok_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return ok_; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, std::string_view text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind_blob(int i, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::string blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Text in Unicode normalisation form C, so a name written decomposed (as some systems store Hangul
// file names) matches a query typed precomposed. Text that cannot be normalised stays as it is.
std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const auto source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (n->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    const icu::UnicodeString normal = n->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

std::string display_text(const fs::path& p) {
    return nfc(utf8_lossy(p.native()));
}

// The pattern for "contains text" in LIKE ... ESCAPE '\'.
std::string like_contains(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// A word as one FTS5 phrase: in double quotes, a quote inside doubled, so no word is ever read as
// query syntax.
std::string fts_phrase(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string extension_lower(const fs::path& p) {
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_song_file(const fs::path& p) {
    const std::string ext = extension_lower(p);
    const auto& list = song_file_extensions();
    return std::find(list.begin(), list.end(), ext) != list.end();
}

std::int64_t mtime_ns(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A file the walk found.
struct FoundFile {
    fs::path path;
    std::string folder;  // the chosen folder it was found under (its bytes)
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// A row as the scan compares it.
struct KnownRow {
    std::string folder;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool seen = false;
};

SongHit hit_from(const Statement& s) {
    SongHit hit;
    hit.id = s.integer(0);
    hit.number = s.integer(1);
    hit.title = s.text(2);
    hit.artist = s.text(3);
    hit.path = fs::path(s.blob(4));
    return hit;
}

constexpr const char* HIT_COLUMNS = "s.id, s.number, s.title, s.artist, s.path";

// Opens file and makes sure it is a sound database of this schema; nullptr and the reason when not.
sqlite3* open_checked(const fs::path& file, std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        error = db_error(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // close_v2: a statement still open in the caller's scope is finalised first, then the
    // connection goes (sqlite3_close would refuse and leave it open).
    auto fail = [&]() -> sqlite3* {
        if (error.empty()) error = db_error(db);
        sqlite3_close_v2(db);
        return nullptr;
    };
    if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=NORMAL")) return fail();
    {
        Statement check(db, "PRAGMA quick_check");
        if (!check.ok() || check.step() != SQLITE_ROW) return fail();
        if (check.text(0) != "ok") {
            error = check.text(0);
            return fail();
        }
    }
    {
        Statement version(db, "PRAGMA user_version");
        if (!version.ok() || version.step() != SQLITE_ROW) return fail();
        const auto v = version.integer(0);
        if (v != 0 && v != SCHEMA_VERSION) {
            error = "schema " + std::to_string(v);
            return fail();
        }
    }
    // quick_check looks at the tables' structure, not inside the index's own blobs; the index
    // checks those against the rows itself (milliseconds for ten thousand songs).
    if (!exec(db, SCHEMA)) return fail();
    if (!exec(db, "INSERT INTO songs_fts(songs_fts, rank) VALUES ('integrity-check', 1)")) return fail();
    if (!exec(db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str())) return fail();
    // The trigram index must answer: a build of SQLite without it fails here, not at the first search.
    Statement probe(db, "SELECT rowid FROM songs_fts WHERE songs_fts MATCH ? LIMIT 1");
    if (!probe.ok()) return fail();
    probe.bind(1, std::string_view("\"abc\""));
    if (const int step = probe.step(); step != SQLITE_ROW && step != SQLITE_DONE) return fail();
    return db;
}

// The damaged file goes to "<name>.damaged" (an older one is replaced), so nothing the user had is
// deleted outright; the journal files of the old database go with it.
void move_aside(const fs::path& file) {
    std::error_code ec;
    fs::path aside = file;
    aside += ".damaged";
    fs::rename(file, aside, ec);
    if (ec) fs::remove(file, ec);
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path extra = file;
        extra += suffix;
        fs::remove(extra, ec);
    }
}

// What an UltraStar song text says about its song.
struct UltraStarHeader {
    fs::path audio;  // the audio file it names, in the text's own folder
    std::string title, artist;
    std::int64_t mtime_ns = 0;  // the text's modification time
};

// How much of a text file is read to look for the header: UltraStar headers are a few hundred
// bytes, and a large unrelated text costs no more than this.
constexpr std::size_t ULTRASTAR_HEADER_BYTES = 16 * 1024;

// The header of an UltraStar song text (a "#BPM:" line is what makes it one), or nothing for any
// other text. The audio file ("#AUDIO:", else "#MP3:") must lie in the text's folder or below it;
// a name that climbs out with ".." or is absolute is not followed.
std::optional<UltraStarHeader> read_ultrastar_header(const fs::path& text) {
    std::ifstream in(text, std::ios::binary);
    std::string head(ULTRASTAR_HEADER_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.erase(0, 3);
    UltraStarHeader header;
    bool bpm = false;
    std::string mp3, audio;
    for (std::string_view line : split_text_lines(head)) {
        if (line.empty() || line[0] != '#') {
            if (!line.empty()) break;  // the notes begin: the header is over
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string tag = ascii_lower(line.substr(1, colon - 1));
        const std::string value = trim_unicode_space(utf8_lossy(line.substr(colon + 1)));
        if (tag == "bpm") bpm = true;
        if (tag == "title") header.title = nfc(value);
        if (tag == "artist") header.artist = nfc(value);
        if (tag == "mp3") mp3 = value;
        if (tag == "audio") audio = value;
    }
    const fs::path named((audio.empty() ? mp3 : audio));
    if (!bpm || named.empty() || named.is_absolute()) return std::nullopt;
    for (const auto& part : named)
        if (part == "..") return std::nullopt;
    header.audio = (text.parent_path() / named).lexically_normal();
    std::error_code ec;
    const auto time = fs::last_write_time(text, ec);
    if (ec) return std::nullopt;
    header.mtime_ns = mtime_ns(time);
    return header;
}

}  // namespace

const std::vector<std::string>& song_file_extensions() {
    // Never destroyed: a scan job may still run while the program ends.
    static const std::vector<std::string>& list =
        *new std::vector<std::string>{"mp3", "wav", "flac", "m4a", "aac", "ogg", "mp4", "mkv"};
    return list;
}

tl::expected<SongLibrary::Opened, std::string> SongLibrary::open(const fs::path& file) {
    std::error_code ec;
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
    std::string error;
    if (sqlite3* db = open_checked(file, error)) return Opened{SongLibrary(db), std::nullopt};
    if (fs::is_directory(file, ec)) return tl::unexpected(OPEN_ERROR + file.string() + " 은 폴더예요");
    if (fs::exists(file, ec)) move_aside(file);
    error.clear();
    if (sqlite3* db = open_checked(file, error)) return Opened{SongLibrary(db), std::string(REBUILT_NOTICE)};
    return tl::unexpected(OPEN_ERROR + error);
}

tl::expected<SongLibrary, std::string> SongLibrary::open_existing(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string message = OPEN_ERROR + db_error(db);
        sqlite3_close_v2(db);
        return tl::unexpected(std::move(message));
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    Statement version(db, "PRAGMA user_version");
    if (!version.ok() || version.step() != SQLITE_ROW || version.integer(0) != SCHEMA_VERSION) {
        std::string message =
            OPEN_ERROR + (version.ok() ? std::string("아직 만들어지지 않았어요") : db_error(db));
        sqlite3_close_v2(db);
        return tl::unexpected(std::move(message));
    }
    return SongLibrary(db);
}

SongLibrary::SongLibrary(sqlite3* db) : db_(db) {}
SongLibrary::~SongLibrary() {
    sqlite3_close_v2(db_);
}
SongLibrary::SongLibrary(SongLibrary&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
SongLibrary& SongLibrary::operator=(SongLibrary&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

tl::expected<ScanReport, std::string> SongLibrary::rescan(const std::vector<fs::path>& folders,
                                                          const std::atomic<bool>* cancel) {
    auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    ScanReport report;

    std::map<std::string, KnownRow> known;  // by path bytes
    {
        Statement rows(db_, "SELECT path, folder, size, mtime_ns FROM songs");
        if (!rows.ok()) return tl::unexpected(READ_ERROR + db_error(db_));
        int rc;
        while ((rc = rows.step()) == SQLITE_ROW)
            known.emplace(rows.blob(0), KnownRow{rows.blob(1), rows.integer(2), rows.integer(3)});
        if (rc != SQLITE_DONE) return tl::unexpected(READ_ERROR + db_error(db_));
    }

    // The walk: every song file under the chosen folders, each path once (folders may nest), and
    // the UltraStar song texts beside them.
    std::set<std::string> missing;
    std::vector<FoundFile> walked;
    std::vector<fs::path> song_texts;
    std::set<std::string> found;
    for (const fs::path& chosen : folders) {
        const fs::path folder = chosen.lexically_normal();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            report.missing_folders.push_back(chosen);
            missing.insert(folder.native());
            continue;
        }
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            report.missing_folders.push_back(chosen);
            missing.insert(folder.native());
            continue;
        }
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec || cancelled()) break;
            const fs::directory_entry& entry = *it;
            std::error_code fe;
            if (!entry.is_regular_file(fe)) continue;
            if (extension_lower(entry.path()) == "txt") {
                song_texts.push_back(entry.path());
                continue;
            }
            if (!is_song_file(entry.path())) continue;
            const std::string key = entry.path().native();
            if (!found.insert(key).second) continue;
            const auto size = entry.file_size(fe);
            if (fe) continue;
            const auto time = entry.last_write_time(fe);
            if (fe) continue;
            walked.push_back(
                {entry.path(), folder.native(), static_cast<std::int64_t>(size), mtime_ns(time)});
        }
        // A walk that broke off part way has not seen everything; its rows are kept as they were.
        if (ec) missing.insert(folder.native());
        if (cancelled()) break;
    }

    // An UltraStar text names the song's title and artist for the audio file it points to; that
    // file's row counts as changed when the text changes, so its time is the later of the two.
    std::map<std::string, UltraStarHeader> headers;  // by the audio file's path bytes
    for (const fs::path& text : song_texts) {
        if (cancelled()) break;
        std::optional<UltraStarHeader> header = read_ultrastar_header(text);
        if (!header || !found.count(header->audio.native())) continue;
        headers[header->audio.native()] = std::move(*header);
    }

    std::vector<FoundFile> to_read;
    for (FoundFile& f : walked) {
        if (auto h = headers.find(f.path.native()); h != headers.end())
            f.mtime_ns = std::max(f.mtime_ns, h->second.mtime_ns);
        auto row = known.find(f.path.native());
        if (row != known.end()) {
            row->second.seen = true;
            if (row->second.size == f.size && row->second.mtime_ns == f.mtime_ns) {
                ++report.kept;
                continue;
            }
            ++report.changed;
        } else {
            ++report.added;
        }
        to_read.push_back(std::move(f));
    }

    Statement number(db_,
                     "INSERT OR IGNORE INTO numbers(path, number) "
                     "VALUES (?1, (SELECT IFNULL(MAX(number), 0) + 1 FROM numbers))");
    Statement number_of(db_, "SELECT number FROM numbers WHERE path = ?1");
    Statement upsert(
        db_,
        "INSERT INTO songs(path, folder, number, size, mtime_ns, title, artist, rel_path, initials) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(path) DO UPDATE SET folder = excluded.folder, number = excluded.number, "
        "size = excluded.size, mtime_ns = excluded.mtime_ns, title = excluded.title, "
        "artist = excluded.artist, rel_path = excluded.rel_path, initials = excluded.initials");
    if (!number.ok() || !number_of.ok() || !upsert.ok()) return tl::unexpected(WRITE_ERROR + db_error(db_));

    auto write_failed = [&] {
        std::string message = WRITE_ERROR + db_error(db_);
        exec(db_, "ROLLBACK");
        return tl::unexpected(std::move(message));
    };

    for (std::size_t start = 0; start < to_read.size(); start += FILES_PER_TRANSACTION) {
        if (cancelled()) break;
        const std::size_t end = std::min(to_read.size(), start + FILES_PER_TRANSACTION);
        // The files are read before the transaction opens, so the write lock is held only for the
        // writes themselves.
        std::vector<MediaTags> tags;
        tags.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            auto h = headers.find(to_read[i].path.native());
            MediaTags t;
            if (h == headers.end() || h->second.title.empty() || h->second.artist.empty())
                t = read_media_tags(to_read[i].path);
            if (h != headers.end()) {
                if (!h->second.title.empty()) t.title = h->second.title;
                if (!h->second.artist.empty()) t.artist = h->second.artist;
            }
            tags.push_back(std::move(t));
        }
        if (!exec(db_, "BEGIN IMMEDIATE")) return write_failed();
        for (std::size_t i = start; i < end; ++i) {
            const FoundFile& f = to_read[i];
            const MediaTags& t = tags[i - start];
            const std::string path_bytes = f.path.native();
            number.bind_blob(1, path_bytes);
            if (number.step() != SQLITE_DONE) return write_failed();
            number.reset();
            number_of.bind_blob(1, path_bytes);
            if (number_of.step() != SQLITE_ROW) return write_failed();
            const std::int64_t song_number = number_of.integer(0);
            number_of.reset();

            const std::string stem = display_text(f.path.stem());
            const std::string title = t.title.empty() ? stem : nfc(t.title);
            const std::string artist = nfc(t.artist);
            // The sub-folders and the name, without the extension, which every file of a kind shares.
            const fs::path relative = f.path.lexically_relative(fs::path(f.folder));
            const std::string rel = display_text(relative.parent_path() / relative.stem());
            const std::string initials =
                hangul_initials(title) + "|" + hangul_initials(artist) + "|" + hangul_initials(stem);
            upsert.bind_blob(1, path_bytes);
            upsert.bind_blob(2, f.folder);
            upsert.bind(3, song_number);
            upsert.bind(4, f.size);
            upsert.bind(5, f.mtime_ns);
            upsert.bind(6, std::string_view(title));
            upsert.bind(7, std::string_view(artist));
            upsert.bind(8, std::string_view(rel));
            upsert.bind(9, std::string_view(initials));
            if (upsert.step() != SQLITE_DONE) return write_failed();
            upsert.reset();
        }
        if (!exec(db_, "COMMIT")) return write_failed();
    }

    if (cancelled()) {
        report.cancelled = true;
        return report;
    }

    // Rows not met by the walk go, except those under a folder that is missing right now.
    std::vector<std::string> gone;
    for (const auto& [path, row] : known)
        if (!row.seen && !missing.count(row.folder)) gone.push_back(path);
    if (!gone.empty()) {
        Statement remove(db_, "DELETE FROM songs WHERE path = ?1");
        if (!remove.ok()) return tl::unexpected(WRITE_ERROR + db_error(db_));
        if (!exec(db_, "BEGIN IMMEDIATE")) return write_failed();
        for (const std::string& path : gone) {
            remove.bind_blob(1, path);
            if (remove.step() != SQLITE_DONE) return write_failed();
            remove.reset();
        }
        if (!exec(db_, "COMMIT")) return write_failed();
        report.removed = gone.size();
    }
    return report;
}

tl::expected<std::vector<SongHit>, std::string> SongLibrary::search(std::string_view query,
                                                                    std::size_t limit) const {
    std::vector<SongHit> hits;
    const std::string typed = nfc(trim_unicode_space(query));
    if (typed.empty() || limit == 0) return hits;
    const auto cap = static_cast<std::int64_t>(limit);
    std::set<std::int64_t> ids;
    auto collect = [&](Statement& s) -> bool {
        int rc;
        while (hits.size() < limit && (rc = s.step()) == SQLITE_ROW) {
            SongHit hit = hit_from(s);
            if (ids.insert(hit.id).second) hits.push_back(std::move(hit));
        }
        return hits.size() >= limit || rc == SQLITE_DONE;
    };
    auto failed = [&] { return tl::unexpected(READ_ERROR + db_error(db_)); };

    if (is_initials_query(typed)) {
        const std::string initials = without_white_space(typed);
        Statement s(db_, std::string("SELECT ") + HIT_COLUMNS +
                             " FROM songs s WHERE instr(s.initials, ?1) > 0 "
                             "ORDER BY instr(s.initials, ?1), s.title, s.number LIMIT ?2");
        if (!s.ok()) return failed();
        s.bind(1, std::string_view(initials));
        s.bind(2, cap);
        if (!collect(s)) return failed();
        return hits;
    }

    if (all_digits(typed)) {
        Statement s(db_, std::string("SELECT ") + HIT_COLUMNS + " FROM songs s WHERE s.number = ?1");
        if (!s.ok()) return failed();
        s.bind(1, static_cast<std::int64_t>(std::stoll(typed)));
        if (!collect(s)) return failed();
    }

    // Words: the long ones as one FTS5 query of phrases (all must occur), the short ones each as a
    // substring of one of the three columns. The statement's shape depends only on the number of
    // short words; every value is bound.
    std::string fts_query;
    std::vector<std::string> short_words;
    for (const std::string& word : split_unicode_space(typed)) {
        if (count_scalar_values(word) >= TRIGRAM_CHARACTERS) {
            if (!fts_query.empty()) fts_query += ' ';
            fts_query += fts_phrase(word);
        } else {
            short_words.push_back(like_contains(word));
        }
    }
    std::string sql = std::string("SELECT ") + HIT_COLUMNS;
    if (!fts_query.empty()) {
        sql += " FROM songs_fts JOIN songs s ON s.id = songs_fts.rowid WHERE songs_fts MATCH ?1";
    } else {
        sql += " FROM songs s WHERE ?1 IS NULL";
    }
    int next = 4;
    for (std::size_t i = 0; i < short_words.size(); ++i, ++next) {
        std::string p(1, '?');
        p += std::to_string(next);
        sql += " AND (s.title LIKE " + p + " ESCAPE '\\' OR s.artist LIKE " + p +
               " ESCAPE '\\' OR s.rel_path LIKE " + p + " ESCAPE '\\')";
    }
    // Titles that start with what was typed come first, then the index's own ranking (a match in
    // the title weighs more than in the artist, and both more than in the file's path).
    sql += " ORDER BY (s.title LIKE ?2 ESCAPE '\\') DESC";
    if (!fts_query.empty()) sql += ", bm25(songs_fts, 10.0, 5.0, 1.0)";
    sql += ", s.title, s.number LIMIT ?3";
    Statement s(db_, sql);
    if (!s.ok()) return failed();
    if (!fts_query.empty()) s.bind(1, std::string_view(fts_query));
    std::string prefix = like_contains(typed);
    prefix.erase(0, 1);
    s.bind(2, std::string_view(prefix));
    s.bind(3, cap);
    next = 4;
    for (const std::string& w : short_words) s.bind(next++, std::string_view(w));
    if (!collect(s)) return failed();
    return hits;
}

tl::expected<std::optional<SongHit>, std::string> SongLibrary::find(std::int64_t id) const {
    Statement s(db_, std::string("SELECT ") + HIT_COLUMNS + " FROM songs s WHERE s.id = ?1");
    if (!s.ok()) return tl::unexpected(READ_ERROR + db_error(db_));
    s.bind(1, id);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return std::optional<SongHit>(hit_from(s));
    if (rc == SQLITE_DONE) return std::optional<SongHit>();
    return tl::unexpected(READ_ERROR + db_error(db_));
}

tl::expected<std::size_t, std::string> SongLibrary::count() const {
    Statement s(db_, "SELECT COUNT(*) FROM songs");
    if (!s.ok() || s.step() != SQLITE_ROW) return tl::unexpected(READ_ERROR + db_error(db_));
    return static_cast<std::size_t>(s.integer(0));
}
