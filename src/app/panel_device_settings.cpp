// The last section of the right column: which input device feeds the microphone chain and which
// output device plays the mix. A changed choice restarts the engine once, after both rows.

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"

void draw_device_settings(App& app) {
    section_heading("장치");
    // A list that opens is read again after the row (shown from the next frame): a device plugged in
    // since is offered even where the audio layer sends no hot-plug events.
    bool opened = false;
    const bool input_changed = device_row("mic", "마이크", app.input_devices, app.input_device, &opened);
    const bool output_changed = device_row("out", "출력", app.output_devices, app.output_device, &opened);
    if (input_changed) app.input_watch.forget();
    if (input_changed || output_changed) app.restart_engine();
    if (opened) app.refresh_device_lists();
}
