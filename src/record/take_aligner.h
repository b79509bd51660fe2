#pragma once
// TakeAligner: lines the voice up with the music as the singer heard it. The mixer's tap pairs each
// music frame with the voice that reached the mixer at the same moment, which the singer sang
// `shift` frames earlier, to the music that was leaving the speaker then. The aligner pairs music
// frame j with voice frame j + shift instead and limits the sum as the mixer does. Writer thread.

#include <cstddef>
#include <deque>
#include <vector>

#include "engine/record_tap.h"

class TakeAligner {
  public:
    // The shift in frames; a change applies from the next output frame on (the voice skips or
    // repeats the difference once).
    void set_shift(std::size_t frames) { shift_ = frames; }
    std::size_t shift() const { return shift_; }

    // Takes one tapped frame and appends every output frame it completes: two interleaved samples
    // (left, right) of the mix to `mix` and one sample of the dry voice to `dry`.
    void push(const RecordFrame& frame, std::vector<float>& mix, std::vector<float>& dry);

    // Frames taken but not yet paired (the music of the last `shift` frames, at most).
    std::size_t pending() const { return pending_.size(); }

  private:
    std::deque<RecordFrame> pending_;  // from the next output frame's music on
    std::size_t shift_ = 0;
};
