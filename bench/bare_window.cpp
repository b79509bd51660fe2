// The peer of the start-up and memory figures: a bare SDL2 window with an OpenGL 3.2 core context,
// made exactly as the program makes its own, that clears and swaps at most every 33 ms until it is
// closed or sent SIGTERM. It draws nothing else.
//
// Usage: bare_window WIDTH HEIGHT LOG
// LOG receives one line "first_frame_steady_ns <n>": the steady clock (CLOCK_MONOTONIC, shared
// with the process that started this one) right after the first frame was swapped.

#include <SDL.h>
#include <SDL_opengl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_stop(int) {
    stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_window WIDTH HEIGHT LOG\n");
        return 2;
    }
    std::signal(SIGTERM, on_stop);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return 1;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window = SDL_CreateWindow(
        "bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, std::atoi(argv[1]), std::atoi(argv[2]),
        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) return 1;
    SDL_GLContext gl = SDL_GL_CreateContext(window);
    if (!gl) return 1;
    SDL_GL_MakeCurrent(window, gl);
    SDL_GL_SetSwapInterval(1);
    bool first = true;
    while (!stop) {
        SDL_Event event;
        if (!first && SDL_WaitEventTimeout(&event, 33)) {
            do {
                if (event.type == SDL_QUIT) stop = 1;
            } while (SDL_PollEvent(&event));
        }
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.08f, 0.08f, 0.10f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(window);
        if (first) {
            first = false;
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            if (std::FILE* log = std::fopen(argv[3], "w")) {
                std::fprintf(log, "first_frame_steady_ns %lld\n",
                             static_cast<long long>(std::chrono::nanoseconds(now).count()));
                std::fclose(log);
            }
        }
    }
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
