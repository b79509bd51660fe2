/*
 * Scores one singer's part by counting, for each note, the detector readings that land on its
 * pitch after a short grace period. The constructor turns the lyrics' notes into tallies sorted by
 * start. add finds the note sounding at a reading's time and bumps its hit count. total turns each
 * count into a share of the readings expected over the note, then weighs the shares by duration,
 * both per note and per line.
 */
#include "pitch/song_score.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double NOTE_POINTS = 90.0;
constexpr double LINE_POINTS = 10.0;
// A line sung with this share of its notes' time on pitch earns its whole bonus.
constexpr double LINE_FULL_SHARE = 0.8;
}  // namespace

double tolerance_cents(ScoreLevel level) {
    switch (level) {
        case ScoreLevel::easy:
            return 200.0;
        case ScoreLevel::hard:
            return 50.0;
        case ScoreLevel::normal:
            break;
    }
    return 100.0;
}

SongScore::SongScore(const Lyrics& lyrics) {
    bool duet = false;
    // Any note of a player other than 1 marks a duet, and then only player 1's notes are kept.
    for (const SungNote& note : lyrics.notes) duet |= note.player != 1;
    for (const SungNote& note : lyrics.notes) {
        if (note.kind == NoteKind::freestyle || (duet && note.player != 1)) continue;
        // Notes of zero or negative length, or with NaN times, are dropped.
        if (!(note.end_s > note.start_s)) continue;
        Tally tally;
        tally.start_s = note.start_s;
        tally.end_s = note.end_s;
        tally.pitch = note.pitch;
        tally.golden = note.kind == NoteKind::golden || note.kind == NoteKind::golden_rap;
        tally.rap = note.kind == NoteKind::rap || note.kind == NoteKind::golden_rap;
        // The line a note belongs to: the last line starting at or before it.
        const auto after = std::upper_bound(lyrics.lines.begin(), lyrics.lines.end(), note.start_s + 1e-9,
                                            [](double t, const LyricLine& line) { return t < line.time; });
        tally.line = after == lyrics.lines.begin() ? 0 : std::size_t(after - lyrics.lines.begin() - 1);
        notes_.push_back(tally);
    }
    // add searches by start with upper_bound, which needs this order; stable keeps lyric order
    // among equal starts.
    std::stable_sort(notes_.begin(), notes_.end(),
                     [](const Tally& a, const Tally& b) { return a.start_s < b.start_s; });
    // At least one line, so total's per-line vectors are never empty and lines_ - 1 cannot wrap.
    lines_ = std::max<std::size_t>(lyrics.lines.size(), 1);
}

double SongScore::grace_of(const Tally& note) const {
    // At most a quarter of a short note is skipped: a 0.2 s note skips 0.05 s, and anything from
    // 0.32 s on skips 0.08 s.
    return std::min(GRACE_S, (note.end_s - note.start_s) / 4.0);
}

void SongScore::add(double t_s, std::optional<double> sung_midi, double key_semitones, ScoreLevel level,
                    bool octave_matters) {
    if (!sung_midi || !std::isfinite(*sung_midi) || !std::isfinite(t_s)) return;
    // The note sounding at t_s: the last one starting at or before it.
    auto after = std::upper_bound(notes_.begin(), notes_.end(), t_s,
                                  [](double t, const Tally& note) { return t < note.start_s; });
    if (after == notes_.begin()) return;
    Tally& note = *(after - 1);
    if (t_s >= note.end_s || t_s < note.start_s + grace_of(note)) return;
    bool hit = note.rap;  // a spoken note only asks for the voice
    if (!hit) {
        double semitones = *sung_midi - (double(note.pitch) + key_semitones);
        // Folds to the nearest octave: 13.2 semitones off becomes 1.2, and -6.5 becomes 5.5.
        if (!octave_matters) semitones -= 12.0 * std::round(semitones / 12.0);
        hit = std::fabs(semitones) * 100.0 <= tolerance_cents(level) / 2.0;
    }
    if (hit) ++note.hits;
}

double SongScore::hit_share(const Tally& note) const {
    const double counted_s = note.end_s - note.start_s - grace_of(note);
    // At least one, so a note shorter than its grace plus one reading still divides safely; a 1 s
    // note expects about 184.
    const double expected = std::max(1.0, std::floor(counted_s / READING_S));
    return std::min(1.0, double(note.hits) / expected);
}

double SongScore::total() const {
    if (notes_.empty()) return 0.0;
    double weight = 0.0, earned = 0.0;
    std::vector<double> line_weight(lines_, 0.0), line_earned(lines_, 0.0);
    for (const Tally& note : notes_) {
        const double w = (note.end_s - note.start_s) * (note.golden ? 2.0 : 1.0);
        const double share = hit_share(note);
        weight += w;
        earned += w * share;
        const std::size_t line = std::min(note.line, lines_ - 1);
        line_weight[line] += w;
        line_earned[line] += w * share;
    }
    double bonus = 0.0;
    std::size_t lines_with_notes = 0;
    for (std::size_t k = 0; k < lines_; ++k) {
        if (line_weight[k] <= 0.0) continue;
        ++lines_with_notes;
        // A line at 80 % or more of its weight on pitch earns 1, and one at 40 % earns 0.5.
        bonus += std::min(1.0, line_earned[k] / line_weight[k] / LINE_FULL_SHARE);
    }
    const double note_part = weight > 0.0 ? NOTE_POINTS * earned / weight : 0.0;
    const double line_part = lines_with_notes > 0 ? LINE_POINTS * bonus / double(lines_with_notes) : 0.0;
    return std::clamp(note_part + line_part, 0.0, 100.0);
}
