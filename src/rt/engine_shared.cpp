#include "rt/engine_shared.h"

#include "rt/pitch_tap.h"

// EngineShared is header-only but for the pitch tap, which needs its own header's full type.
static_assert(sizeof(AtomicF32) == 4);

std::shared_ptr<PitchTap> EngineShared::make_pitch_tap() {
    return std::make_shared<PitchTap>();
}
