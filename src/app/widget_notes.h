#pragma once
// Where the window drew the controls that whole-program tests click, by name, so a test clicks the
// control itself rather than a position that moves whenever a row is added above it. Off unless
// the frame log asks for it; UI thread only.

#include <map>
#include <string>

#include <imgui.h>

// Turns the notes on (the window does, when it writes a frame log).
void set_widget_notes(bool on);
// The last item drawn is the control called name: its centre is kept, in window coordinates.
void note_widget(const std::string& name);
// The same for a control whose rectangle (screen coordinates) is known without its item.
void note_widget_at(const std::string& name, ImVec2 min, ImVec2 max);
// Every control noted so far, with its centre where it was last drawn.
const std::map<std::string, ImVec2>& noted_widgets();
