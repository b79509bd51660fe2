#pragma once
// Keys an input method takes without passing them on where SDL looks. ibus-hangul (with its default
// event forwarding) commits the syllable on Enter, Space, an arrow, and hands such a key back
// through a way SDL 2 does not follow (IBus's ForwardKeyEvent), so the program never sees the key:
// Enter would not search, Backspace would not delete after a commit. The window reads the raw key
// press (SDL's window-system event, which comes before SDL's own key event) and, when SDL's key
// event does not follow, gives the key to the GUI itself. UI thread.

#include <SDL.h>

#include <optional>

// Turns on SDL's window-system events (the raw key presses); once, before the event loop.
void watch_raw_key_presses();

// The key of a raw X11 key press among the keys an input method passes back (Enter, Backspace,
// Delete, Tab, Escape, Space, the arrows, Home, End); nothing for any other event or system.
std::optional<SDL_Scancode> raw_key_press(const SDL_Event& event);
