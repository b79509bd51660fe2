#pragma once
// The program's window: SDL2 with an OpenGL 3.2 core context and Dear ImGui, running the App's
// frame update until the window is closed.

#include <string>
#include <vector>

struct WindowOptions {
    const char* app_name = "tunevox";
    const char* title = "튠복스";
    int width = 1240;
    int height = 780;
    int min_width = 1000;
    int min_height = 640;
};

// Runs the event loop with an App built from args; returns the process exit code. A failure of the
// window system to start ends the program with that failure on stderr and exit code 1.
int run_window(const WindowOptions& options, std::vector<std::string> args);
