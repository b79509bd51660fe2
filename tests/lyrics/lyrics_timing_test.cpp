// The lyrics view's arithmetic and the hit label, with the numbers worked out by hand.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyrics/lyrics_timing.h"

namespace {

// Sums such as 1.1 − 0.1 are off from the decimal value by a few units in the last place.
constexpr double TOLERANCE_S = 1e-9;

}  // namespace

TEST(LyricsTiming, current_line_is_the_last_one_started) {
    const std::vector<LyricLine> lines = {{5, "a"}, {10, "b"}, {10, "c"}, {20, "d"}};
    struct Case {
        double t_s;
        std::optional<size_t> current;
    };
    const Case cases[] = {
        {0, std::nullopt}, {4.999, std::nullopt}, {5, 0}, {9.99, 0}, {10, 2}, {19.9, 2}, {20, 3}, {1e9, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t_s);
        EXPECT_EQ(current_line_index(lines, c.t_s), c.current);
    }
    EXPECT_EQ(current_line_index({}, 100), std::nullopt);
    // The offset is added in double precision: 0.1f + 0.2f in float would round differently.
    EXPECT_EQ(lyrics_time_s(0.1f, 0.2f), static_cast<double>(0.1f) + static_cast<double>(0.2f));
}

TEST(LyricsTiming, intro_countdown_stops_at_three_seconds) {
    struct Case {
        double t_s;
        std::optional<std::uint32_t> shown;
    };
    // First line at 12 s.
    const Case cases[] = {{0, 12},
                          {0.5, 12},
                          {8.5, 4},
                          {8.99, 4},
                          {9.0, std::nullopt},
                          {11, std::nullopt},
                          {-1e12, 4294967295u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t_s);
        EXPECT_EQ(intro_countdown_s(12.0, c.t_s), c.shown);
    }
    EXPECT_EQ(intro_countdown_s(std::numeric_limits<double>::quiet_NaN(), 0), std::nullopt);
}

TEST(LyricsTiming, lines_fill_at_a_pace_that_ends_before_the_next) {
    const std::string forty(40, 'x');
    struct Case {
        const char* name;
        std::vector<LyricLine> lines;
        double fill_s;
    };
    const std::vector<Case> cases = {
        {"4 characters, next 10 s later", {{0, "abcd"}, {10, "n"}}, 1.4},
        {"40 characters, next 3 s later", {{0, forty}, {3, "n"}}, 2.9},
        {"next 0.2 s later", {{0, "abcd"}, {0.2, "n"}}, 0.2},
        {"next at the same time", {{0, "abcd"}, {0, "n"}}, 0.2},
        {"last line, long", {{0, forty}}, 4.9},
        {"2 characters, next 1.1 s later", {{0, "ab"}, {1.1, "n"}}, 1.0},
        {"Hangul counts characters, not bytes", {{0, "가나다라"}, {10, "n"}}, 1.4},
        {"empty line counts as ♪", {{0, ""}, {10, "n"}}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(line_fill_duration_s(c.lines, 0), c.fill_s, TOLERANCE_S);
    }

    const std::vector<LyricLine> lines = {{10, "abcd"}, {20, "n"}};  // fills in 1.4 s
    EXPECT_EQ(line_fill_progress(lines, 0, 10.0), 0.0);
    EXPECT_NEAR(line_fill_progress(lines, 0, 10.7), 0.5, TOLERANCE_S);
    EXPECT_EQ(line_fill_progress(lines, 0, 12.0), 1.0);
    EXPECT_EQ(line_fill_progress(lines, 0, 9.0), 0.0);
    EXPECT_EQ(shown_line_text({3, ""}), "♪");
    EXPECT_EQ(shown_line_text({3, "x"}), "x");
}

TEST(LyricsTiming, hit_labels) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    auto hit = [](std::optional<std::string> artist, std::optional<std::string> title,
                  std::optional<double> duration, std::optional<std::string> synced) {
        LrcHit h;
        h.artist_name = std::move(artist);
        h.track_name = std::move(title);
        h.duration = duration;
        h.synced_lyrics = std::move(synced);
        h.plain_lyrics = "plain";
        return h;
    };
    struct Case {
        LrcHit hit;
        std::string label;
    };
    const std::vector<Case> cases = {
        {hit("아이유", "좋은 날", 187.9, "[00:01]a"), "[싱크] 아이유 - 좋은 날 (3:07)"},
        {hit("a", "b", 765, ""), "[싱크] a - b (12:45)"},
        {hit("a", "b", std::nullopt, std::nullopt), "[일반] a - b ()"},
        {hit(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "[일반] ? - ? ()"},
        {hit("a", "b", -5, std::nullopt), "[일반] a - b (0:00)"},
        {hit("a", "b", NaN, std::nullopt), "[일반] a - b (0:00)"},
        {hit("a", "b", 59.999, std::nullopt), "[일반] a - b (0:59)"},
        {hit("a", "b", 6000, std::nullopt), "[일반] a - b (100:00)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lrc_hit_label(c.hit), c.label);
    }
}

TEST(LyricsTiming, words_fill_character_by_character_in_their_own_time) {
    // "아리 랑": the first word "아리 " (3 characters) from 1 to 2.5 s, then "랑" from 3 to 4 s.
    LyricLine line{1.0, "아리 랑"};
    line.words = {{1.0, 2.5, 0, 7}, {3.0, 4.0, 7, 10}};
    struct Case {
        double t_s;
        double characters;
    };
    const std::vector<Case> cases = {
        {0.5, 0.0},   // before the line
        {1.0, 0.0},   // the first syllable starts
        {1.25, 0.5},  // half the first syllable: each of the three takes 0.5 s
        {2.0, 2.0},   // both syllables of the first word done
        {2.75, 3.0},  // between the words the fill waits at the first one's end
        {3.5, 3.5},   // half of the last syllable
        {9.0, 4.0},   // all done
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t_s);
        std::optional<double> got = word_fill_characters(line, c.t_s);
        ASSERT_TRUE(got);
        EXPECT_NEAR(*got, c.characters, TOLERANCE_S);
    }
    EXPECT_FALSE(word_fill_characters(LyricLine{1.0, "no words"}, 1.5));
}
