// The last section of the right column: which input device feeds the microphone chain and which
// output device plays the mix. A changed choice restarts the engine once, after both rows.

#include "app/app.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"

void draw_device_settings(App& app) {
    section_heading("장치");
    const bool input_changed = device_row("mic", "마이크", app.input_devices, app.input_device);
    const bool output_changed = device_row("out", "출력", app.output_devices, app.output_device);
    if (input_changed || output_changed) app.restart_engine();
}
