/*
 * Pulls the key out of an X11 key press that SDL passes on as a window-system event, for the few
 * editing and moving keys an input method may swallow. watch_raw_key_presses must run first, or
 * SDL drops these events and raw_key_press never sees one. With any other video driver
 * raw_key_press returns nothing.
 */
#include "platform/input_method_keys.h"

#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

void watch_raw_key_presses() {
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

std::optional<SDL_Scancode> raw_key_press(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr ||
        event.syswm.msg->subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    XEvent xevent = event.syswm.msg->msg.x11.event;
    if (xevent.type != KeyPress) return std::nullopt;
    // Index 0 reads the keycode's first keysym, so modifiers do not change the answer: Shift with
    // Tab still gives XK_Tab, and Shift with an arrow still gives that arrow.
    switch (XLookupKeysym(&xevent.xkey, 0)) {
        case XK_Return:
            return SDL_SCANCODE_RETURN;
        case XK_KP_Enter:
            return SDL_SCANCODE_KP_ENTER;
        case XK_BackSpace:
            return SDL_SCANCODE_BACKSPACE;
        case XK_Delete:
            return SDL_SCANCODE_DELETE;
        case XK_Tab:
            return SDL_SCANCODE_TAB;
        case XK_Escape:
            return SDL_SCANCODE_ESCAPE;
        case XK_space:
            return SDL_SCANCODE_SPACE;
        case XK_Left:
            return SDL_SCANCODE_LEFT;
        case XK_Right:
            return SDL_SCANCODE_RIGHT;
        case XK_Up:
            return SDL_SCANCODE_UP;
        case XK_Down:
            return SDL_SCANCODE_DOWN;
        case XK_Home:
            return SDL_SCANCODE_HOME;
        case XK_End:
            return SDL_SCANCODE_END;
        default:
            return std::nullopt;
    }
#else
    static_cast<void>(event);
    return std::nullopt;
#endif
}
