#pragma once
// The lyrics search service client (LRCLIB's /api/search) and the choices made with its answer:
// the search text derived from a song title, the automatic pick of synced lyrics whose length
// matches the song, and the lyrics of one hit. search_lyrics blocks and runs on a job thread; the
// other functions are pure and run on the UI thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lyrics/lyrics.h"

// One entry of the service's answer; a key that is missing or null leaves its field empty.
struct LrcHit {
    std::optional<std::string> track_name;     // "trackName"
    std::optional<std::string> artist_name;    // "artistName"
    std::optional<double> duration;            // "duration", seconds
    std::optional<std::string> plain_lyrics;   // "plainLyrics"
    std::optional<std::string> synced_lyrics;  // "syncedLyrics", LRC text
};

// Words left out of the search text, compared with each word lower-cased.
inline constexpr std::array<std::string_view, 15> QUERY_STOP_WORDS = {
    "mr", "inst", "inst.", "instrumental", "official", "audio",  "lyrics",    "karaoke",
    "-",  "|",    "/",     "반주",         "가사",     "노래방", "멜로디제거"};

// The whole request, connecting included, may take this long.
inline constexpr std::chrono::milliseconds LYRICS_SEARCH_TIMEOUT{15000};

// The search text for a song title: bracketed parts and stop words removed, "_" read as a space.
// The title itself when nothing is left.
std::string lyrics_query_from_title(std::string_view title);

// One GET on $TUNEVOX_LYRICS_URL (default https://lrclib.net) + "/api/search?q=<text>". The hits in
// the service's order, or "가사 검색 실패: …" / "가사 응답을 읽지 못했어요: …". Blocking; job thread.
tl::expected<std::vector<LrcHit>, std::string> search_lyrics(
    const std::string& text, std::chrono::milliseconds timeout = LYRICS_SEARCH_TIMEOUT);

// Reads an answer body: one JSON array of hit objects, white space after it at most. A known key
// given twice or holding a value of the wrong type makes the whole answer unreadable. Error: the
// reader's description.
tl::expected<std::vector<LrcHit>, std::string> read_lrc_hits(std::string_view body);

// The hit with non-blank synced lyrics and a duration within 15 s of length_s that is closest to it
// (the earlier one on a tie), or nothing.
std::optional<std::size_t> pick_synced_hit(const std::vector<LrcHit>& hits, double length_s);

// The hit's synced lyrics when they are not blank, else its plain lyrics when not blank, else nothing.
std::optional<Lyrics> lyrics_from_hit(const LrcHit& hit);
