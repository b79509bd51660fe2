#pragma once
// Which of SDL's video drivers can put the window on a screen the user sees. SDL on its own falls
// back to drivers without a screen (offscreen, dummy) when there is no display, and the program
// would then run unseen; it tries only these instead.

// A comma-separated list for SDL_HINT_VIDEODRIVER: X11, Wayland (only when a Wayland socket can be
// named: WAYLAND_DISPLAY or XDG_RUNTIME_DIR is set, so the probe prints no warning otherwise), and
// the console's KMS/DRM.
const char* video_drivers_with_a_screen();
