#pragma once
// The pitch guide's side of the App ("음정 가이드"): the detector's thread while the microphone is
// on, the last seconds of the sung pitch on the song's time line, the score of a song with notes and
// the choices at the foot of the right column. Updated once per frame on the UI thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "pitch/pitch_tracker.h"
#include "pitch/song_score.h"

struct App;

struct SungPoint {
    double song_s = 0.0;  // on the notes' time line (song position plus the lyrics offset)
    float midi = 0.0f;    // fractional MIDI note; NaN where the voice was silent or unpitched
};

struct PitchState {
    bool guide_on = true;                   // "음정 가이드"
    ScoreLevel level = ScoreLevel::normal;  // "점수 기준": 쉬움 / 보통 / 어려움
    std::unique_ptr<PitchTracker> tracker;  // running while the microphone is on and the guide shows
    std::deque<SungPoint> sung;             // the last SUNG_HISTORY_S seconds, oldest first
    std::optional<float> current_midi;      // the latest voiced estimate, for the note name
    std::optional<SongScore> score;         // the current song's, when it has notes
    const void* scored_notes = nullptr;     // which notes `score` was built for
    std::optional<int> final_score;         // shown once the song has been sung to its end
    std::optional<int> best_score;          // kept in the song memory
    std::uint32_t songs_scored = 0;         // songs sung to their end and scored this run
    // The sound's way to the singer's ear and back through the microphone, seconds: what the
    // server reports for this program's streams, measured off the UI thread when the guide starts.
    std::shared_ptr<std::atomic<float>> latency_s = std::make_shared<std::atomic<float>>(0.03f);

    static constexpr double SUNG_HISTORY_S = 6.0;
};

// Frame update: starts or stops the detector, takes its readings, places them on the song's time
// line and scores them.
void update_pitch_guide(App& app);

// The song has ended: its score, when it has notes, becomes final_score (and the best one is kept).
void finish_pitch_score(App& app);
