/*
 * Pairs each tapped music frame with the voice tapped shift frames later, soft-clipping both sums
 * and emitting the dry voice alongside.
 */
#include "record/take_aligner.h"

#include "engine/output_mixer.h"

void TakeAligner::push(const RecordFrame& frame, std::vector<float>& mix, std::vector<float>& dry) {
    pending_.push_back(frame);
    // With shift 3, nothing is emitted until the fourth frame arrives; its voice then joins the
    // first frame's music.
    while (pending_.size() > shift_) {
        const RecordFrame& music = pending_.front();
        const RecordFrame& voice = pending_[shift_];
        mix.push_back(soft_clip(music.music_left + voice.voice));
        mix.push_back(soft_clip(music.music_right + voice.voice));
        dry.push_back(voice.dry);
        pending_.pop_front();
    }
}
