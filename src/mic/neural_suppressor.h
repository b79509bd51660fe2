#pragma once
// Our own neural noise suppressor: a small recurrent network that predicts a gain for each of 32
// frequency bands of every frame, applied through a 960-sample sine-windowed FFT with a 480-sample
// hop, so the output lags the input by exactly one frame. Made on the thread that starts the input
// stream (the FFT plans and the weights are prepared once for the whole process, under a lock);
// process_frame then runs on the input device thread only.

#include <memory>

#include "mic/noise_suppressor.h"

// A fresh neural suppressor, or null when the compiled-in weights cannot be read.
std::unique_ptr<NoiseSuppressor> make_neural_suppressor();
