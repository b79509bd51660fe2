/*
 * Builds SDL's video-driver list, adding Wayland only when WAYLAND_DISPLAY or XDG_RUNTIME_DIR is
 * non-empty.
 */
#include "platform/video_drivers.h"

#include <cstdlib>

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

const char* video_drivers_with_a_screen() {
    if (set("WAYLAND_DISPLAY") || set("XDG_RUNTIME_DIR")) return "x11,wayland,KMSDRM";
    return "x11,KMSDRM";
}
