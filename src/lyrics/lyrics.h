#pragma once
// The lyrics of the current song as the program sees them, and the parser that builds them from text
// (LRC time tags when there are any, plain lines otherwise). The App holds them on the UI thread;
// the parser and decoder are pure and also run on the lyrics search job thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// A word or syllable of a line with a time of its own (enhanced-LRC word tags, the notes of a song
// with sung notes). It fills the bytes [text_begin, text_end) of its line's text from time to end.
struct LyricWord {
    double time = 0.0;  // seconds on the song's own time line
    double end = 0.0;   // when it is sung to its end; never before time
    std::size_t text_begin = 0;
    std::size_t text_end = 0;
};

struct LyricLine {
    double time = 0.0;  // seconds on the song's own time line; 0 for plain lyrics
    std::string text;   // UTF-8, trimmed; may be empty
    // In text order, covering the text without gaps or overlaps; empty when the line has no finer
    // times than its own (it then fills by the line's rule).
    std::vector<LyricWord> words = {};
};

enum class NoteKind { normal, golden, freestyle, rap, golden_rap };

// One note of a song with sung notes: when, how high and how it counts.
struct SungNote {
    double start_s = 0.0;  // on the song's own time line
    double end_s = 0.0;
    int pitch = 60;  // MIDI note number at key 0 (60 = C4)
    NoteKind kind = NoteKind::normal;
    int player = 1;  // 1, or 2 for the second singer of a duet
};

struct Lyrics {
    // Synced: only timed lines, sorted by time (stable). Plain: every line of the text, in order.
    std::vector<LyricLine> lines;
    bool synced = false;
    // The notes to sing, by start time; empty for lyrics that carry none (LRC, plain text).
    std::vector<SungNote> notes = {};
};

// Limits that keep a hostile or absurd lyrics text from freezing the window or filling the memory;
// a song's lyrics are a few kilobytes and a hundred lines. Only the first MAX_LYRICS_TEXT_BYTES of a
// text are read (cut after the last whole line), at most MAX_LYRIC_LINES lines are kept (for synced
// lyrics the first ones in the text, then sorted), and a line's text keeps its first
// MAX_LYRIC_LINE_BYTES bytes (whole UTF-8 characters). A lyrics file is read up to
// MAX_LYRICS_FILE_BYTES, enough for MAX_LYRICS_TEXT_BYTES of text in any of the encodings read.
inline constexpr std::size_t MAX_LYRICS_TEXT_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_LYRIC_LINES = 5000;
inline constexpr std::size_t MAX_LYRIC_LINE_BYTES = 500;
inline constexpr std::size_t MAX_LYRICS_FILE_BYTES = 2 * MAX_LYRICS_TEXT_BYTES;

// Lyrics file bytes to text: UTF-8 (with or without byte-order mark), UTF-16 with byte-order mark,
// else the Korean code page (EUC-KR as browsers decode it). Malformed sequences become U+FFFD.
std::string decode_lyrics_bytes(std::string_view bytes);

// Synced lyrics when the text holds at least one valid time tag, else plain_lyrics(text).
Lyrics parse_lyrics(std::string_view text);

// Gives the last word of each line whose end is not yet known (NaN) its end: 0.35 s per character,
// at least 0.5 s, done 0.1 s before the next line starts (5 s after the last) but never under 0.2 s.
void finish_word_times(std::vector<LyricLine>& lines);

// Every line of text, trimmed, at time 0, not synced.
Lyrics plain_lyrics(std::string_view text);

// Reads, decodes and parses a lyrics file (a song file with sung notes is recognised by its header
// and read with its notes); only a regular file is read (a named pipe or a device is
// refused, never waited on). Blocking on the disk: a job thread. Error: "가사 파일을 열 수 없어요: "
// and the system's text.
tl::expected<Lyrics, std::string> read_lyrics_file(const std::filesystem::path& path);
