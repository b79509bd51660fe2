// Scoring a song's notes from readings laid down by hand, 5 ms apart.

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "pitch/song_score.h"

namespace {

// Two lines of two one-second notes each: C4, E4 | G4 (golden), C5.
Lyrics two_lines() {
    Lyrics lyrics;
    lyrics.synced = true;
    lyrics.lines = {{0.0, "a b"}, {2.0, "c d"}};
    lyrics.notes = {{0.0, 1.0, 60}, {1.0, 2.0, 64}, {2.0, 3.0, 67, NoteKind::golden}, {3.0, 4.0, 72}};
    return lyrics;
}

// Sings the whole song at the notes' pitches plus offset_semitones (nothing for silence).
double sing(SongScore score, std::optional<double> offset_semitones, ScoreLevel level, double key = 0.0,
            double until_s = 4.0) {
    const Lyrics lyrics = two_lines();
    for (double t = 0.0; t < until_s; t += SongScore::READING_S) {
        std::optional<double> sung;
        for (const SungNote& note : lyrics.notes)
            if (offset_semitones && t >= note.start_s && t < note.end_s)
                sung = note.pitch + key + *offset_semitones;
        score.add(t, sung, key, level);
    }
    return score.total();
}

}  // namespace

TEST(SongScore, scores_pitch_within_the_levels_tolerance_and_ignores_the_octave) {
    const SongScore fresh(two_lines());
    ASSERT_TRUE(fresh.scorable());
    struct Case {
        const char* name;
        std::optional<double> offset;
        ScoreLevel level;
        double key;
        double low, high;
    };
    const std::vector<Case> cases = {
        {"on pitch", 0.0, ScoreLevel::normal, 0.0, 99.0, 100.0},
        {"on pitch, transposed", 0.0, ScoreLevel::normal, 3.0, 99.0, 100.0},
        {"an octave down", -12.0, ScoreLevel::normal, 0.0, 99.0, 100.0},
        {"20 cents sharp, hard", 0.2, ScoreLevel::hard, 0.0, 99.0, 100.0},
        {"40 cents sharp, hard", 0.4, ScoreLevel::hard, 0.0, 0.0, 0.0},
        {"40 cents flat, normal", -0.4, ScoreLevel::normal, 0.0, 99.0, 100.0},
        {"a semitone off, normal", 1.0, ScoreLevel::normal, 0.0, 0.0, 0.0},
        {"a semitone off, easy", 0.9, ScoreLevel::easy, 0.0, 99.0, 100.0},
        {"a semitone and a half off, easy", 1.5, ScoreLevel::easy, 0.0, 0.0, 0.0},
        {"silent", std::nullopt, ScoreLevel::normal, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double total = sing(fresh, c.offset, c.level, c.key);
        EXPECT_GE(total, c.low);
        EXPECT_LE(total, c.high);
    }
}

TEST(SongScore, golden_notes_count_double_and_lines_earn_a_bonus) {
    // Only the first line sung: half the note time of weight 5 (1 + 1 of 1 + 1 + 2 + 1): 90 × 2/5
    // = 36, and one of two lines' bonus, 5.
    EXPECT_NEAR(sing(SongScore(two_lines()), 0.0, ScoreLevel::normal, 0.0, 2.0), 41.0, 0.5);
    // Only the second line: 90 × 3/5 + 5 = 59.
    Lyrics lyrics = two_lines();
    SongScore score(lyrics);
    for (double t = 2.0; t < 4.0; t += SongScore::READING_S)
        score.add(t, t < 3.0 ? 67.0 : 72.0, 0.0, ScoreLevel::normal);
    EXPECT_NEAR(score.total(), 59.0, 0.5);
}

TEST(SongScore, freestyle_notes_and_the_second_singer_are_not_scored) {
    Lyrics lyrics;
    lyrics.lines = {{0.0, "x"}};
    lyrics.notes = {{0.0, 1.0, 60, NoteKind::freestyle}, {0.0, 1.0, 60, NoteKind::normal, 2}};
    EXPECT_FALSE(SongScore(lyrics).scorable());
}
