#pragma once
// The lyrics of the current song as the program sees them, and the parser that builds them from text
// (LRC time tags when there are any, plain lines otherwise). The App holds them on the UI thread;
// the parser and decoder are pure and also run on the lyrics search job thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct LyricLine {
    double time = 0.0;  // seconds on the song's own time line; 0 for plain lyrics
    std::string text;   // UTF-8, trimmed; may be empty
};

struct Lyrics {
    // Synced: only timed lines, sorted by time (stable). Plain: every line of the text, in order.
    std::vector<LyricLine> lines;
    bool synced = false;
};

// Lyrics file bytes to text: UTF-8 (with or without byte-order mark), UTF-16 with byte-order mark,
// else the Korean code page (EUC-KR as browsers decode it). Malformed sequences become U+FFFD.
std::string decode_lyrics_bytes(std::string_view bytes);

// Synced lyrics when the text holds at least one valid time tag, else plain_lyrics(text).
Lyrics parse_lyrics(std::string_view text);

// Every line of text, trimmed, at time 0, not synced.
Lyrics plain_lyrics(std::string_view text);

// Reads, decodes and parses a lyrics file. Error: "가사 파일을 열 수 없어요: " and the system's text.
tl::expected<Lyrics, std::string> read_lyrics_file(const std::filesystem::path& path);
