#pragma once
// FFTW's planner keeps global state and is not thread-safe, while executing a finished plan is.
// Every part of the program that makes FFTW plans (the Stretcher on the engine worker, the neural
// noise suppressor on the UI thread) takes this one process-wide lock around planning.

#include <mutex>

// The inline function's static is one object across the whole program.
inline std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}
