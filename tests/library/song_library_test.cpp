/*
 * Tests SongLibrary on real files in temporary folders: opening or creating its database file,
 * rescanning chosen folders into rows, and searching those rows by words, word parts, Hangul
 * initials or a song's number. The SongSearch suite builds one library for all its tests in
 * SetUpTestSuite, so those tests only search and find; every other test makes its own TempDir and
 * database. write_tagged runs the ffmpeg program to make files that carry tags, while write_bytes
 * makes files with no audio in them, known only by their names. Rescans are judged by the counts
 * in their report and by the numbers that search returns.
 */
#include "library/song_library.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/hangul_initials.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// Makes any missing parent folders first, so a test can name a nested path such as songs/deep/er
// directly.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A short silent FLAC (or M4A, by the extension) stating title and artist in its container.
bool write_tagged(const fs::path& path, const std::string& title, const std::string& artist) {
    fs::create_directories(path.parent_path());
    // The lavfi source gives 0.05 seconds of silent 8 kHz mono, and ffmpeg picks the container
    // from the path's extension. The result is false when run_program returns nothing or its first
    // value is not zero.
    const auto r =
        test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                   "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.05", "-metadata",
                                   "title=" + title, "-metadata", "artist=" + artist, path.string()},
                                  {}, std::chrono::seconds(20));
    return r && r->first == 0;
}

// A clean open is expected: no error and no notice, since a notice reports a damaged file that was
// set aside (see the damage test below).
SongLibrary open_library(const fs::path& file) {
    auto opened = SongLibrary::open(file);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    EXPECT_FALSE(opened->notice);
    return std::move(opened->library);
}

// On a failed search the error is recorded and an empty list is returned, so callers can compare
// titles without checking the result.
std::vector<SongHit> must_search(const SongLibrary& lib, const std::string& q,
                                 std::size_t limit = SONG_SEARCH_LIMIT) {
    auto hits = lib.search(q, limit);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error());
    return hits ? *hits : std::vector<SongHit>{};
}

std::set<std::string> titles(const std::vector<SongHit>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h.title);
    return out;
}

// Searches by the title itself and takes the number of the hit whose title matches exactly. It
// returns 0 when none does, and the tests treat 0 as not found because real numbers are above 0.
std::int64_t number_of(const SongLibrary& lib, const std::string& title) {
    for (const auto& h : must_search(lib, title))
        if (h.title == title) return h.number;
    return 0;
}

// "노래" with both syllables decomposed into conjoining jamo, as some systems write file names.
const std::string DECOMPOSED_NORAE = "\u1102\u1169\u1105\u1162";

}  // namespace

// Each syllable gives its first consonant and spaces drop out. A bare consonant jamo stays as it
// is. Any run of other text (Latin letters, digits, brackets or an invalid byte) becomes a single
// '|', so initials never join across it.
TEST(HangulInitials, maps_syllables_and_breaks_on_other_text) {
    struct Case {
        const char* text;
        const char* initials;
    } cases[] = {
        {"아리랑", "ㅇㄹㄹ"}, {"사랑 해", "ㅅㄹㅎ"},      {"까치 뺨", "ㄲㅊㅃ"}, {"힣가", "ㅎㄱ"},
        {"ㅇㄹ랑", "ㅇㄹㄹ"}, {"봄날 (Live) 2", "ㅂㄴ|"}, {"abc", "|"},          {"", ""},
        {"\xff가", "|ㄱ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hangul_initials(c.text), c.initials);
    }
    // Only consonant jamo and spaces make an initials query, and at least one consonant is needed.
    // A syllable, a vowel jamo or a Latin letter makes it an ordinary query.
    EXPECT_TRUE(is_initials_query("ㅇㄹㄹ"));
    EXPECT_TRUE(is_initials_query(" ㅇ ㄹ "));
    EXPECT_FALSE(is_initials_query("ㅇㄹ랑"));
    EXPECT_FALSE(is_initials_query("ㅏ"));
    EXPECT_FALSE(is_initials_query("   "));
    EXPECT_FALSE(is_initials_query("ㅇa"));
}

// The library and its folder are statics, built once for the suite and freed in TearDownTestSuite,
// so the files, the ffmpeg runs and the rescan happen a single time for all its tests.
class SongSearch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path songs = *dir_ / "songs";
        write_bytes(songs / "아리랑.mp3", "not really audio");
        ASSERT_TRUE(write_tagged(songs / "01 - track.flac", "사랑해 당신을", "윤도현"));
        ASSERT_TRUE(write_tagged(songs / "b.m4a", "Bohemian Rhapsody", "Queen"));
        write_bytes(songs / "queen" / "Don't Stop Me Now.mp3", "x");
        write_bytes(songs / "deep" / "er" / "봄날.wav", "x");
        write_bytes(songs / "2002.ogg", "x");
        write_bytes(songs / "50% off_now.mp3", "x");
        // The name is in decomposed jamo. It must still be found by its composed spelling and by
        // its initials, as the cases "노래" and "ㄴㄹ" check.
        write_bytes(songs / (DECOMPOSED_NORAE + ".mp3"), "x");
        write_bytes(songs / "readme.txt", "#TITLE:nothing");
        write_bytes(songs / "cover.jpg", "x");
        // The database sits in its own db folder, outside the songs folder that gets scanned.
        lib_ = new SongLibrary(open_library(*dir_ / "db" / SONG_LIBRARY_FILE_NAME));
        auto report = lib_->rescan({songs});
        ASSERT_TRUE(report) << report.error();
        // Eight of the ten files become rows. readme.txt and cover.jpg do not, yet 아리랑.mp3 does
        // even though its bytes are not audio.
        EXPECT_EQ(report->added, 8u);
    }
    static void TearDownTestSuite() {
        delete lib_;
        delete dir_;
    }
    static TempDir* dir_;
    static SongLibrary* lib_;
};
TempDir* SongSearch::dir_ = nullptr;
SongLibrary* SongSearch::lib_ = nullptr;

TEST_F(SongSearch, finds_by_words_parts_initials_and_case) {
    struct Case {
        std::string query;
        std::set<std::string> titles;
    } cases[] = {
        {"아리랑", {"아리랑"}},
        {"리랑", {"아리랑"}},  // shorter than a trigram
        {"ㅇㄹㄹ", {"아리랑"}},
        {"ㅅㄹㅎ", {"사랑해 당신을"}},
        {"ㅅ ㄹ ㅎ", {"사랑해 당신을"}},
        {"ㄷㅅㅇ", {"사랑해 당신을"}},  // across the title's space
        {"ㅇㄷㅎ", {"사랑해 당신을"}},  // the artist's initials
        {"ㅂㄴ", {"봄날"}},
        {"ㄴㄹ", {"노래"}},  // a decomposed file name
        {"노래", {"노래"}},
        {"봄", {"봄날"}},
        {"사랑해 윤도현", {"사랑해 당신을"}},  // a title word and an artist word
        {"bohemian", {"Bohemian Rhapsody"}},
        {"BOHEM", {"Bohemian Rhapsody"}},
        {"rhap", {"Bohemian Rhapsody"}},
        {"queen", {"Bohemian Rhapsody", "Don't Stop Me Now"}},  // artist tag, folder name
        {"queen now", {"Don't Stop Me Now"}},
        {"don't", {"Don't Stop Me Now"}},
        {"er", {"봄날"}},  // the folder "deep/er"
        {"2002", {"2002"}},
        {"0%", {"50% off_now"}},
        {"%", {"50% off_now"}},
        {"_", {"50% off_now"}},
        {"bohemian OR zzzz", {}},  // no query syntax: "OR" is a word like any other
        {"\"", {}},
        {"title:queen", {}},
        {"zzzz", {}},
        {"flac", {}},  // the extension is not part of the name searched
        {"ㅋㅋ", {}},
        {"  ", {}},
    };
    // Tagged files are found by their tag title and untagged ones by their file name without
    // extension. '%' and '_' match only the title that holds them, and quotes, "OR" and "title:"
    // are plain text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(titles(must_search(*lib_, c.query)), c.titles);
    }
}

TEST_F(SongSearch, ranks_title_matches_before_artist_and_folder_matches) {
    const auto hits = must_search(*lib_, "queen");
    ASSERT_EQ(hits.size(), 2u);
    // "queen" matches Bohemian Rhapsody through its artist tag and Don't Stop Me Now through its
    // folder name. The order of these two hits is what is checked here.
    EXPECT_EQ(hits[0].title, "Bohemian Rhapsody");  // artist tag outweighs a folder name
    const auto prefix = must_search(*lib_, "ㅅ");
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(prefix[0].title, "사랑해 당신을");  // the title's first initial
}

// Every listed title must get a distinct number above zero. Searching that number as text must put
// its song first, and find on the hit's id must give the same path.
TEST_F(SongSearch, a_number_finds_its_song_first) {
    std::set<std::int64_t> numbers;
    for (const char* title : {"아리랑", "사랑해 당신을", "Bohemian Rhapsody", "2002", "노래"}) {
        SCOPED_TRACE(title);
        const std::int64_t n = number_of(*lib_, title);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(numbers.insert(n).second) << "numbers are distinct";
        const auto hits = must_search(*lib_, std::to_string(n));
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].title, title);
        EXPECT_EQ(hits[0].number, n);
        auto found = lib_->find(hits[0].id);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->path, hits[0].path);
    }
    EXPECT_TRUE(must_search(*lib_, "999999").empty());
    // Neither a number with no song nor one too large for 64 bits is an error; both simply find
    // nothing.
    EXPECT_TRUE(must_search(*lib_, "99999999999999999999999").empty());  // past a 64-bit number
}

TEST_F(SongSearch, hits_carry_the_tags_and_the_path) {
    const auto hits = must_search(*lib_, "bohemian");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].artist, "Queen");
    EXPECT_EQ(hits[0].path, *dir_ / "songs" / "b.m4a");
    // An id with no row is not a failure: the outer result holds and the inner value is empty.
    auto missing = lib_->find(-5);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(SongLibrary, caps_the_hits) {
    TempDir dir;
    for (int i = 0; i < 70; ++i) write_bytes(dir / "s" / ("song " + std::to_string(i) + ".mp3"), "x");
    SongLibrary lib = open_library(dir / "db.sqlite");
    ASSERT_TRUE(lib.rescan({dir / "s"}));
    // All 70 names match both "song" and "so", a query shorter than a trigram. Both searches stop
    // at SONG_SEARCH_LIMIT, a given limit of 7 wins over it, and count still sees every row.
    EXPECT_EQ(must_search(lib, "song").size(), SONG_SEARCH_LIMIT);
    EXPECT_EQ(must_search(lib, "so").size(), SONG_SEARCH_LIMIT);
    EXPECT_EQ(must_search(lib, "song", 7).size(), 7u);
    EXPECT_EQ(*lib.count(), 70u);
}

TEST(SongLibrary, rescans_keep_numbers_and_read_only_changed_files) {
    TempDir dir;
    const fs::path songs = dir / "songs";
    write_bytes(songs / "a.mp3", "a");
    ASSERT_TRUE(write_tagged(songs / "b.flac", "Old title", ""));
    write_bytes(songs / "c.mp3", "c");
    SongLibrary lib = open_library(dir / "db.sqlite");

    auto r = lib.rescan({songs});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->added, 3u);
    const auto a = number_of(lib, "a"), b = number_of(lib, "Old title"), c = number_of(lib, "c");
    ASSERT_TRUE(a && b && c);

    r = lib.rescan({songs});
    ASSERT_TRUE(r);
    // A second scan of files that have not changed keeps all three rows and reports no change.
    EXPECT_EQ(r->kept, 3u);
    EXPECT_FALSE(r->changed_anything());

    // Changed tags, a vanished file, a new file, and a file whose time alone changed.
    ASSERT_TRUE(write_tagged(songs / "b.flac", "New title", "Somebody"));
    // The time moves 5 seconds ahead so the rescan sees a newer time than the one it recorded,
    // whatever the file system's time resolution.
    fs::last_write_time(songs / "b.flac", fs::last_write_time(songs / "b.flac") + std::chrono::seconds(5));
    fs::remove(songs / "c.mp3");
    write_bytes(songs / "d.mp3", "d");
    // a.mp3 keeps its bytes and only its time moves, yet it counts as changed below. A newer time
    // alone is enough to make a rescan read a file again.
    fs::last_write_time(songs / "a.mp3", fs::last_write_time(songs / "a.mp3") + std::chrono::seconds(5));
    r = lib.rescan({songs});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->added, 1u);
    EXPECT_EQ(r->changed, 2u);
    EXPECT_EQ(r->removed, 1u);
    // All three old rows are accounted for: a and b changed and c removed, while d is the one
    // added.
    EXPECT_EQ(r->kept, 0u);
    EXPECT_EQ(number_of(lib, "a"), a);
    EXPECT_EQ(number_of(lib, "New title"), b);
    EXPECT_TRUE(must_search(lib, "old title").empty());
    // The number of the removed song finds nothing any more.
    EXPECT_TRUE(must_search(lib, std::to_string(c)).empty());
    const auto d = number_of(lib, "d");
    // d gets a number above every earlier one, c's included, even though c has no row now.
    EXPECT_GT(d, std::max({a, b, c})) << "a number is never given twice";

    // The vanished file comes back: its old number, not a new one.
    write_bytes(songs / "c.mp3", "c again");
    ASSERT_TRUE(lib.rescan({songs}));
    // The number stays tied to the path after the row is gone, even though c's bytes are now
    // different.
    EXPECT_EQ(number_of(lib, "c"), c);

    // The folder removed from the list, then chosen again: the same numbers.
    r = lib.rescan({});
    ASSERT_TRUE(r);
    // An empty folder list removes all four rows. The next rescan shows that the numbers survive
    // this.
    EXPECT_EQ(r->removed, 4u);
    EXPECT_EQ(*lib.count(), 0u);
    ASSERT_TRUE(lib.rescan({songs}));
    EXPECT_EQ(number_of(lib, "a"), a);
    EXPECT_EQ(number_of(lib, "d"), d);

    // A folder that is not there (a drive not plugged in) keeps its songs.
    fs::rename(songs, dir / "away");
    r = lib.rescan({songs});
    ASSERT_TRUE(r);
    // A listed folder that no longer exists is reported in missing_folders, and none of its rows
    // are removed.
    EXPECT_EQ(r->removed, 0u);
    ASSERT_EQ(r->missing_folders.size(), 1u);
    EXPECT_EQ(*lib.count(), 4u);
}

TEST(SongLibrary, nested_folders_index_each_file_once_and_cancel_keeps_rows) {
    TempDir dir;
    write_bytes(dir / "m" / "top.mp3", "x");
    write_bytes(dir / "m" / "sub" / "inner.mp3", "x");
    SongLibrary lib = open_library(dir / "db.sqlite");
    // m/sub is both listed and inside m, so inner.mp3 is reached twice but must still give one
    // row.
    auto r = lib.rescan({dir / "m", dir / "m" / "sub"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->added, 2u);
    EXPECT_EQ(*lib.count(), 2u);

    std::atomic<bool> cancel{true};
    // The cancel flag is set before the scan starts. The empty list would otherwise remove both
    // rows, but the report says cancelled and nothing is removed.
    r = lib.rescan({}, &cancel);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(*lib.count(), 2u) << "a cancelled scan removes nothing";
}

TEST(SongLibrary, another_connection_sees_a_finished_scan) {
    TempDir dir;
    write_bytes(dir / "m" / "아리랑.mp3", "x");
    // open_existing fails when there is no file and does not create one.
    EXPECT_FALSE(SongLibrary::open_existing(dir / "db.sqlite")) << "nothing is made by a searcher";
    EXPECT_FALSE(fs::exists(dir / "db.sqlite"));
    SongLibrary writer = open_library(dir / "db.sqlite");
    auto opened = SongLibrary::open_existing(dir / "db.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    SongLibrary reader = std::move(*opened);
    EXPECT_TRUE(must_search(reader, "ㅇㄹㄹ").empty());
    ASSERT_TRUE(writer.rescan({dir / "m"}));
    // The reader opened before the scan sees its rows once the writer's rescan returns, with no
    // need to reopen.
    EXPECT_EQ(titles(must_search(reader, "ㅇㄹㄹ")), std::set<std::string>{"아리랑"});
}

TEST(SongLibrary, a_damaged_database_is_set_aside_and_made_anew) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"not a database", [](const fs::path& f) { write_bytes(f, std::string(5000, 'x')); }},
        {"cut short",
         [](const fs::path& f) {
             std::error_code ec;
             fs::resize_file(f, fs::file_size(f) / 2, ec);
         }},
        {"pages past the first overwritten",
         [](const fs::path& f) {
             const auto size = fs::file_size(f);
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(4096);
             const std::string junk(size - 4096, '\x7f');
             io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
        {"another schema version",
         [](const fs::path& f) {
             // The header's user version: four bytes, big-endian, at offset 60.
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(60);
             io.write("\0\0\0\x63", 4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // With 300 rows the file grows past 4096 bytes; the overwrite case needs that, since it
        // computes size - 4096.
        for (int i = 0; i < 300; ++i) write_bytes(dir / "m" / ("곡 " + std::to_string(i) + ".mp3"), "x");
        const fs::path file = dir / "db.sqlite";
        {
            SongLibrary lib = open_library(file);
            ASSERT_TRUE(lib.rescan({dir / "m"}));
        }
        // Every page in the main file, none left in the journal.
        fs::remove(fs::path(file.string() + "-wal"));
        fs::remove(fs::path(file.string() + "-shm"));
        // The damage goes into the main file only after the library has closed at the end of the
        // block above.
        c.damage(file);
        auto opened = SongLibrary::open(file);
        ASSERT_TRUE(opened) << opened.error();
        // Opening still succeeds. The bad file is kept beside it with ".damaged" added, a new
        // database is made, and notice carries a one-line message.
        ASSERT_TRUE(opened->notice);
        EXPECT_EQ(opened->notice->find('\n'), std::string::npos);
        EXPECT_TRUE(fs::exists(file.string() + ".damaged"));
        auto r = opened->library.rescan({dir / "m"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*opened->library.count(), 300u);
        // The fresh database fills up again from a rescan, with all 300 rows searchable.
        EXPECT_EQ(titles(must_search(opened->library, "곡 123")), std::set<std::string>{"곡 123"});
    }
}

TEST(SongLibrary, a_folder_in_the_way_is_an_error_and_stays) {
    TempDir dir;
    const fs::path in_the_way = dir / "folder.sqlite";
    fs::create_directories(in_the_way);
    // A folder at the database path makes open fail with a one-line error, and the folder is not
    // moved aside the way a damaged file is.
    auto opened = SongLibrary::open(in_the_way);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    EXPECT_EQ(opened.error().find('\n'), std::string::npos);
    EXPECT_TRUE(fs::is_directory(in_the_way));
}

TEST(SongLibrary, an_ultrastar_text_names_its_audio_file) {
    TempDir dir;
    const fs::path m = dir / "m";
    write_bytes(m / "us" / "arirang.mp3", "x");
    // The BOM and the CRLF line ends must not reach the title or the artist, as the checks on
    // hits[0] show.
    write_bytes(m / "us" / "song.txt",
                "\xEF\xBB\xBF#TITLE:아리랑 (노래방)\r\n#ARTIST:민요\r\n#MP3:arirang.mp3\r\n#BPM:300\r\n: 0 4 "
                "0 아\r\n");
    write_bytes(m / "plain" / "notes.mp3", "x");
    write_bytes(m / "plain" / "notes.txt", "#TITLE:Not a song\n#MP3:notes.mp3\n");  // no #BPM:
    write_bytes(m / "outside.mp3", "x");
    write_bytes(m / "plain" / "climb.txt", "#TITLE:Climbed\n#MP3:../outside.mp3\n#BPM:100\n");
    SongLibrary lib = open_library(dir / "db.sqlite");
    auto r = lib.rescan({m});
    ASSERT_TRUE(r);
    // Only the three audio files become rows: arirang.mp3, notes.mp3 and outside.mp3.
    EXPECT_EQ(r->added, 3u) << "texts are no rows of their own";
    auto hits = must_search(lib, "ㅇㄹㄹ");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "아리랑 (노래방)");
    EXPECT_EQ(hits[0].artist, "민요");
    EXPECT_EQ(hits[0].path, m / "us" / "arirang.mp3");
    const auto number = hits[0].number;
    // notes.txt has no #BPM, and climb.txt names a file outside its own folder through "..".
    // Neither gives its title to an audio row.
    EXPECT_EQ(titles(must_search(lib, "not a song")), std::set<std::string>{});
    EXPECT_EQ(titles(must_search(lib, "climbed")), std::set<std::string>{});

    // The text alone changes: the audio file's row is read again and keeps its number.
    write_bytes(m / "us" / "song.txt", "#TITLE:Arirang\n#ARTIST:Folk\n#MP3:arirang.mp3\n#BPM:300\n");
    fs::last_write_time(m / "us" / "song.txt",
                        fs::last_write_time(m / "us" / "song.txt") + std::chrono::seconds(5));
    r = lib.rescan({m});
    ASSERT_TRUE(r);
    // Only song.txt has a newer time, yet the audio file's row is what changes. Its title and
    // artist are read again from the text, and its number stays the same.
    EXPECT_EQ(r->changed, 1u);
    hits = must_search(lib, "arirang folk");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].number, number);
}
