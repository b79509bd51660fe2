// The song folder's index on a folder of 10,000 generated files (Korean and Latin names spread
// over 100 sub-folders; a tenth are real tagged FLAC files, the rest names only): the first scan,
// a rescan that finds nothing changed, the database's size, and the search time of each kind of
// query the window and the phones send. A plain program printing figures; it is never run by the
// tests.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "library/song_library.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Only the first TAGGED indices become copies of the ffmpeg-made FLAC, and only when ffmpeg
// succeeded; every other index gets a small text file named .mp3.
constexpr int FILES = 10000;
constexpr int TAGGED = 1000;
constexpr int SEARCH_ROUNDS = 200;

const char* const SYLLABLES[] = {"사", "랑", "아", "리", "봄", "날", "우", "리", "노", "래",
                                 "하", "늘", "별", "빛", "바", "다", "꿈", "길", "너", "나"};
const char* const WORDS[] = {"love", "night", "dream", "river", "summer", "light", "heart", "rain"};

// Multiplying by 2654435761 wraps modulo 2^32, which spreads neighbouring indices over different
// bits: x % 3 picks 3 to 5 syllables, each from its own 5-bit slice taken modulo 20, and bits from
// 20 up pick the word. For example, i = 0 gives x = 0: three copies of the first syllable, then
// "love", then "0". The index suffix keeps every name unique.
std::string name_of(int i) {
    std::string name;
    unsigned x = static_cast<unsigned>(i) * 2654435761u;
    for (int k = 0; k < 3 + static_cast<int>(x % 3); ++k) {
        name += SYLLABLES[(x >> (k * 5)) % 20];
    }
    name += ' ';
    name += WORDS[(x >> 20) % 8];
    name += ' ';
    name += std::to_string(i);
    return name;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/tunevox-library-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path root(pattern);
    const fs::path songs = root / "songs";
    const fs::path sample = root / "sample.flac";
    // The sample is 0.05 s of silent 8 kHz mono with title and artist tags, and its path is
    // single-quoted for the shell.
    const std::string make_sample =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "anullsrc=r=8000:cl=mono -t 0.05 -metadata title=노래 -metadata "
        "artist=가수 '" +
        sample.string() + "'";
    const bool have_sample = std::system(make_sample.c_str()) == 0;
    for (int i = 0; i < FILES; ++i) {
        // i % 100 puts exactly 100 files in each of the 100 folders.
        const fs::path dir = songs / ("folder " + std::to_string(i % 100));
        fs::create_directories(dir);
        if (have_sample && i < TAGGED) {
            fs::copy_file(sample, dir / (name_of(i) + ".flac"));
        } else {
            std::ofstream(dir / (name_of(i) + ".mp3"), std::ios::binary) << "not audio " << i;
        }
    }
    // The database lives inside root, so the final remove_all deletes it together with the songs.
    const fs::path db = root / SONG_LIBRARY_FILE_NAME;
    auto opened = SongLibrary::open(db);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    SongLibrary& lib = opened->library;

    auto t = Clock::now();
    auto first = lib.rescan({songs});
    const double first_ms = ms_since(t);
    t = Clock::now();
    // The second scan runs over the same unchanged tree, so it times only the unchanged case.
    auto again = lib.rescan({songs});
    const double again_ms = ms_since(t);
    if (!first || !again) return 1;
    t = Clock::now();
    // The reopen is timed while the first handle is still open, and its result is not checked.
    auto reopened = SongLibrary::open(db);
    const double open_ms = ms_since(t);

    std::error_code ec;
    // The -wal sidecar is added as the journal, and one error_code serves both size queries.
    const auto db_bytes = fs::file_size(db, ec) + fs::file_size(fs::path(db.string() + "-wal"), ec);
    std::printf("files: %d (%d tagged FLAC%s, the rest names only)\n", FILES, have_sample ? TAGGED : 0,
                have_sample ? "" : ": ffmpeg missing");
    std::printf("first scan: %.0f ms (%zu added)\n", first_ms, first->added);
    std::printf("rescan, nothing changed: %.0f ms (%zu kept)\n", again_ms, again->kept);
    std::printf("open with checks: %.1f ms\n", open_ms);
    std::printf("database: %.2f MB (with its journal)\n", static_cast<double>(db_bytes) / 1e6);

    const struct {
        const char* kind;
        std::string query;
    } queries[] = {
        {"word (trigram)", "사랑아"}, {"two words", "dream 사랑"},    {"short word (substring)", "봄"},
        {"initials", "ㅅㄹ"},         {"initials, long", "ㅂㄴㅇㄹ"}, {"number", "4321"},
        {"Latin prefix", "riv"},      {"no hits", "zzzzzz"},
    };
    for (const auto& q : queries) {
        std::size_t hits = 0;
        t = Clock::now();
        // The time is averaged over SEARCH_ROUNDS, and hits is taken from the last round.
        for (int r = 0; r < SEARCH_ROUNDS; ++r) {
            auto found = lib.search(q.query);
            hits = found ? found->size() : 0;
        }
        std::printf("search %-24s %-12s %7.3f ms  (%zu hits)\n", q.kind, q.query.c_str(),
                    ms_since(t) / SEARCH_ROUNDS, hits);
    }
    fs::remove_all(root, ec);
    return 0;
}
