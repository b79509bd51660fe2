#include "app/pitch_state.h"

#include <cmath>
#include <thread>

#include "app/app.h"
#include "pitch/pitch_detector.h"
#include "platform/sound_server_latency.h"
#include "rt/pitch_tap.h"

namespace {

// Readings less sure than this draw no line and score nothing.
constexpr float MIN_CONFIDENCE = 0.6f;

// The sound server's figures for this program's streams, into latency_s; on a thread of its own
// (the query blocks for a moment). Nothing changes when the server says nothing.
void measure_latency(std::shared_ptr<std::atomic<float>> latency_s) {
    try {
        std::thread([latency_s] {
            const std::optional<StreamLatencies> measured = measure_stream_latencies();
            if (!measured) return;
            const double total = measured->playback_s.value_or(0.02) + measured->capture_s.value_or(0.01);
            latency_s->store(float(total));
        }).detach();
    } catch (...) {
        // No thread: the default figure stays.
    }
}

}  // namespace

void update_pitch_guide(App& app) {
    PitchState& p = app.pitch;
    const bool listen = p.guide_on && app.shared->mic_on.load() && app.engine && app.engine->has_input();
    if (listen && !p.tracker) {
        p.tracker = std::make_unique<PitchTracker>(app.shared->pitch_tap);
        // The way out and back in: the audio layer's own figures (the duplex graph's), else the
        // round trip "지연 확인" measured, else what the sound server reports.
        const std::optional<StreamLatencies> own = app.engine->stream_latencies();
        if (own && own->playback_s && own->capture_s) {
            p.latency_s->store(float(*own->playback_s + *own->capture_s));
        } else if (app.latency_check.round_trip_ms) {
            p.latency_s->store(float(*app.latency_check.round_trip_ms / 1000.0));
        } else {
            measure_latency(p.latency_s);
        }
    } else if (!listen && p.tracker) {
        p.tracker.reset();
        p.current_midi.reset();
    }

    // A song with notes gets a fresh score; one without has none.
    const void* notes = app.lyrics && !app.lyrics->notes.empty() ? app.lyrics->notes.data() : nullptr;
    if (notes != p.scored_notes) {
        p.scored_notes = notes;
        p.score.reset();
        if (notes) p.score.emplace(*app.lyrics);
        p.final_score.reset();
    }
    if (!p.tracker) return;

    // The song time a reading sang to: the position now, less the song that played since the
    // sound was captured and the sound's way out to the singer and back in.
    const double now_s = double(voice_timing::now_us()) / 1e6;
    const double rate = double(app.shared->speed.load()) * double(app.shared->tempo.load());
    const double position_s = double(app.shared->position_s.load()) + double(app.lyrics_offset);
    const bool playing = app.shared->playing.load() && app.track;
    const double key = double(app.shared->key.load());
    while (std::optional<PitchReading> reading = p.tracker->next()) {
        const bool voiced = reading->hz > 0.0f && reading->confidence >= MIN_CONFIDENCE;
        const float midi = voiced ? float(midi_of_hz(reading->hz)) : NAN;
        if (voiced) p.current_midi = midi;
        if (!playing) continue;
        const double ago_s = now_s - double(reading->time_us) / 1e6 + double(p.latency_s->load());
        const double song_s = position_s - rate * std::max(ago_s, 0.0);
        p.sung.push_back({song_s, midi});
        if (p.score) p.score->add(song_s, voiced ? std::optional<double>(midi) : std::nullopt, key, p.level);
    }
    // Only the recent past stays; a seek back leaves no points ahead of the song either.
    while (!p.sung.empty() && (p.sung.front().song_s < position_s - PitchState::SUNG_HISTORY_S ||
                               p.sung.front().song_s > position_s + 1.0))
        p.sung.pop_front();
}

void finish_pitch_score(App& app) {
    PitchState& p = app.pitch;
    if (!p.score || !p.score->scorable()) return;
    const int total = int(std::lround(p.score->total()));
    p.final_score = total;
    ++p.songs_scored;
    if (!p.best_score || total > *p.best_score) app.keep_best_score(total);
    p.score.emplace(*app.lyrics);  // sung again, it scores afresh
}
