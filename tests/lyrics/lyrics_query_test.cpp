// The search text built from a title, the automatic choice of synced lyrics and a hit's lyrics.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyrics/lyrics_search.h"

namespace {

// Builds a hit with only a duration and synced lyrics; every other field keeps LrcHit's default.
// The default text has one valid tag, so it counts as non-blank synced lyrics.
LrcHit synced_hit(std::optional<double> duration_s, std::string lyrics = "[00:01.00]x") {
    LrcHit hit;
    hit.duration = duration_s;
    hit.synced_lyrics = std::move(lyrics);
    return hit;
}

}  // namespace

TEST(LyricsQuery, drops_brackets_stop_words_and_underscores) {
    struct Case {
        std::string title;
        std::string query;
    };
    // Bracketed parts are removed whole, nested ones too: "((a)b)c" becomes "c". An unmatched ")"
    // is dropped by itself. In "(a]b" the "]" still closes the group. Stop words match only as
    // whole words and regardless of case, so "instant" stays. When nothing is left, the title
    // comes back unchanged, spaces and all.
    const Case cases[] = {
        {"Song Title (Inst.) [MR]", "Song Title"},
        {"가수_노래 제목 - 반주", "가수 노래 제목"},
        {"【MV】Title", "Title"},
        {"  Official Audio ", "  Official Audio "},  // nothing left: the title unchanged
        {"((a)b)c", "c"},
        {"a)b", "ab"},
        {"(a]b", "b"},
        {"MR Inst KARAOKE instant LYRICS", "instant"},
        {"Song | Artist / x", "Song Artist x"},
        {"Song-Artist", "Song-Artist"},
        {"노래\u3000제목\t가사\n노래방 멜로디제거", "노래 제목"},
        {"Ünïcode İnst. OFFİCİAL", "Ünïcode İnst. OFFİCİAL"},  // İ lower-cases to i + dot: no stop word
        {"ΣONG INST.", "ΣONG"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(lyrics_query_from_title(c.title), c.query);
    }
}

TEST(LyricsPick, chooses_the_closest_synced_hit_within_15_seconds) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    LrcHit plain_only;
    plain_only.duration = 200.0;
    plain_only.plain_lyrics = "words";

    struct Case {
        const char* name;
        std::vector<LrcHit> hits;
        double length_s;
        std::optional<size_t> picked;
    };
    // Worked example for the first case: for a 200 s track, 185 is 15 s off and 214 is 14 s off,
    // so index 1 wins. Any comparison with NaN is false, so a NaN duration or length never falls
    // within 15 s. With length 0, 16 is out and 15 is exactly at the limit, so index 1 is picked.
    const std::vector<Case> cases = {
        {"14 beats 15", {synced_hit(185), synced_hit(214)}, 200, 1},
        {"exactly 15 qualifies", {synced_hit(215.0)}, 200, 0},
        {"15.01 does not", {synced_hit(215.01), synced_hit(184.99)}, 200, std::nullopt},
        {"plain lyrics never chosen", {plain_only, synced_hit(210)}, 200, 1},
        {"blank synced lyrics skipped", {synced_hit(200, " \n\u3000"), synced_hit(201)}, 200, 1},
        {"no duration skipped", {synced_hit(std::nullopt), synced_hit(190)}, 200, 1},
        {"tie goes to the first", {synced_hit(195), synced_hit(205), synced_hit(195)}, 200, 0},
        {"no track: only short hits", {synced_hit(16), synced_hit(15)}, 0, 1},
        {"NaN duration never qualifies", {synced_hit(NaN)}, 200, std::nullopt},
        {"NaN length never qualifies", {synced_hit(200)}, NaN, std::nullopt},
        {"empty list", {}, 200, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_synced_hit(c.hits, c.length_s), c.picked);
    }
}

// lyrics_from_hit uses the synced text unless it is blank, then falls back to the plain text.
// "one\n\ntwo" gives three lines because the blank middle line is kept.
TEST(LyricsPick, hit_lyrics_prefer_non_blank_synced_text) {
    LrcHit both = synced_hit(1, "[00:02.00]synced");
    both.plain_lyrics = "plain";
    auto from_both = lyrics_from_hit(both);
    ASSERT_TRUE(from_both);
    EXPECT_TRUE(from_both->synced);
    EXPECT_EQ(from_both->lines[0].text, "synced");

    LrcHit blank_synced = synced_hit(1, "  ");
    blank_synced.plain_lyrics = "one\n\ntwo";
    auto from_plain = lyrics_from_hit(blank_synced);
    ASSERT_TRUE(from_plain);
    EXPECT_FALSE(from_plain->synced);
    EXPECT_EQ(from_plain->lines.size(), 3u);

    // Synced text without a valid tag still gives lyrics, plain ones.
    auto untagged = lyrics_from_hit(synced_hit(1, "no tags here"));
    ASSERT_TRUE(untagged);
    EXPECT_FALSE(untagged->synced);

    LrcHit nothing = synced_hit(1, "");
    nothing.plain_lyrics = " ";
    // Blank or missing text in both fields gives no lyrics, and so does a default-constructed hit.
    EXPECT_FALSE(lyrics_from_hit(nothing));
    EXPECT_FALSE(lyrics_from_hit(LrcHit{}));
}
