#include "rt/engine_shared.h"

// EngineShared is header-only; this file gives the engine_core library its one translation unit.
static_assert(sizeof(AtomicF32) == 4);
