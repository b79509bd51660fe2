#pragma once
// SIGINT and SIGTERM as a request to stop: the handlers only note which signal came, and the
// program's loops (the window's frame loop, the render loop) look at the note and end in order, so
// the engine stops and no half-written file is left under its final name.

// Installs the handlers. Main thread, once, before other threads start.
void install_stop_signals();

// The signal that asked the program to stop (SIGINT or SIGTERM), or 0. Any thread.
int stop_signal();
