#pragma once
// The score of one sung song against its notes: for each note the share of its time the sung pitch
// was within the tolerance of the target (octave ignored unless asked), golden notes counting
// double, plus a bonus for lines sung well; 0 to 100. Fed by the UI thread from the pitch readings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lyrics/lyrics.h"

enum class ScoreLevel { easy, normal, hard };

// The width of a level's window in cents, centred on the target: 200, 100 or 50 (so at the normal
// level a pitch within half a semitone of the note counts, and a whole semitone off does not).
double tolerance_cents(ScoreLevel level);

class SongScore {
  public:
    // The first part's notes of lyrics (a duet's second part and freestyle notes are not scored);
    // lines from the lyrics' lines.
    explicit SongScore(const Lyrics& lyrics);

    // True when the song has notes to score.
    bool scorable() const { return !notes_.empty(); }

    // One reading of the detector at song time t_s (on the notes' time line): the sung pitch as a
    // fractional MIDI number, or nothing when unvoiced. key_semitones moves every target.
    void add(double t_s, std::optional<double> sung_midi, double key_semitones, ScoreLevel level,
             bool octave_matters = false);

    // 0 … 100.
    double total() const;

    // Readings are taken as 5 ms apart; the first GRACE_S of a note are not counted (the detector
    // needs its first frames, the singer a moment to land).
    static constexpr double READING_S = 0.005;
    static constexpr double GRACE_S = 0.08;

  private:
    struct Tally {
        double start_s = 0.0;
        double end_s = 0.0;
        int pitch = 60;
        bool golden = false;
        bool rap = false;
        std::size_t line = 0;
        std::uint32_t hits = 0;
    };
    double hit_share(const Tally& note) const;
    double grace_of(const Tally& note) const;

    std::vector<Tally> notes_;  // by start
    std::size_t lines_ = 0;
};
