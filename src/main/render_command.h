#pragma once
// tunevox --render IN OUT.wav [--speed X] [--tempo X] [--key N] [--rate HZ] [--vocal-reduction X]:
// renders a song through the Stretcher (X of the centred voice taken out, 0..1) to a 32-bit float
// stereo WAV without opening a window.

#include <string>
#include <vector>

// args are the arguments after "--render". Returns the process exit code (0, or 2 on any failure,
// after one line on stderr; 128 + the signal when SIGINT or SIGTERM stopped it, the partial file
// removed).
int run_render_command(const std::vector<std::string>& args);
