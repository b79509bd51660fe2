#include "main/window.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/font_atlas.h"
#include "app/lyrics_view.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "platform/env_settings.h"
#include "platform/stop_signals.h"
#include "platform/video_drivers.h"

namespace {

// Wakes the event loop from any thread by pushing an SDL user event (SDL_PushEvent is thread-safe).
class SdlWaker final : public Waker {
  public:
    explicit SdlWaker(Uint32 type) : type_(type) {}
    void request_repaint() override {
        SDL_Event event{};
        event.type = type_;
        SDL_PushEvent(&event);
    }

  private:
    Uint32 type_;
};

// When TUNEVOX_FRAME_LOG names a file, the window writes what the whole-program tests and the
// start-up figures need: one "frame <ms since start> <frame ms>" line per frame, and a
// "<what>\t<ms since start>\t<text>" line whenever the title, busy, status or lyrics status line
// changes, or the lyrics do ("lyrics" with the number of lines, "synced" or "plain"), or the recording
// does ("recording" on or off, "take" with the last take's file).
class FrameLog {
  public:
    FrameLog() {
        if (const auto path = env_setting("TUNEVOX_FRAME_LOG")) file_ = std::fopen(path->c_str(), "w");
    }
    ~FrameLog() {
        if (file_) std::fclose(file_);
    }
    void frame(double since_start_ms, double frame_ms) {
        if (!file_) return;
        std::fprintf(file_, "frame %.3f %.3f\n", since_start_ms, frame_ms);
        std::fflush(file_);
    }
    void state(const App& app, double since_start_ms) {
        if (!file_) return;
        now_ms_ = since_start_ms;
        note("title", app.title, title_);
        note("tools", app.tools_checked ? "checked " + app.ytdlp_version : std::string(), tools_);
        note("busy", app.busy.value_or(""), busy_);
        note("status", app.status.value_or(""), status_);
        note("lyrics_status", app.lyrics_status, lyrics_status_);
        note("lyrics",
             app.lyrics
                 ? std::to_string(app.lyrics->lines.size()) + (app.lyrics->synced ? " synced" : " plain")
                 : std::string(),
             lyrics_);
        // The reservation list ("[current] title:state ..."), the countdown's seconds, the note of
        // the per-song memory and the key.
        std::string queue;
        if (app.queue.current()) queue += "[" + app.queue.current()->title + "]";
        for (const QueueEntry& e : app.queue.entries()) queue += " " + e.title + ":" + entry_state_text(e);
        note("queue", queue, queue_);
        const std::optional<int> left = app.countdown_left_s();
        note("countdown", left ? std::to_string(*left) : std::string(), countdown_);
        note("memory", app.memory_note, memory_);
        note("key", std::to_string(int(app.shared->key.load())), key_);
        note("recording", app.is_recording() ? "on" : "off", recording_);
        note("take", app.last_take ? app.last_take->string() : std::string(), take_);
        // The pitch guide's score at each song's end: "<songs scored>:<score>".
        note("score",
             app.pitch.final_score
                 ? std::to_string(app.pitch.songs_scored) + ":" + std::to_string(*app.pitch.final_score)
                 : std::string(),
             score_);
    }
    void line(const char* what, double ms) {
        if (!file_) return;
        std::fprintf(file_, "%s %.3f\n", what, ms);
        std::fflush(file_);
    }

  private:
    void note(const char* what, const std::string& now, std::string& seen) {
        if (now == seen) return;
        seen = now;
        std::fprintf(file_, "%s\t%.3f\t%s\n", what, now_ms_, now.c_str());
        std::fflush(file_);
    }
    std::FILE* file_ = nullptr;
    double now_ms_ = 0.0;
    std::string title_, busy_, status_, lyrics_status_, lyrics_, tools_;
    std::string queue_, countdown_, memory_, key_, recording_, take_, score_;
};

// Uploads font atlases finished in the background to the GPU a strip per frame, so no frame waits
// for a whole texture (all Hangul at two sizes is several megatexels), then installs the atlas.
// The texture holds one byte of coverage per texel; a swizzle makes it read as white with that
// coverage as alpha, which is what ImGui's shader expects. Without swizzles (a GL older than 3.3 and
// no ARB_texture_swizzle) each strip is widened to RGBA on the way. UI thread.
class AtlasUploader {
  public:
    static constexpr int ROWS_PER_FRAME = 96;

    explicit AtlasUploader(FontLibrary& fonts) : fonts_(fonts) {
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        swizzle_ =
            major > 3 || (major == 3 && minor >= 3) || SDL_GL_ExtensionSupported("GL_ARB_texture_swizzle");
    }
    ~AtlasUploader() {
        if (pending_) glDeleteTextures(1, &pending_);
        if (current_) glDeleteTextures(1, &current_);
    }
    AtlasUploader(const AtlasUploader&) = delete;
    AtlasUploader& operator=(const AtlasUploader&) = delete;

    // Between frames. Returns true when a new atlas was installed.
    bool step() {
        std::optional<FontLibrary::Pixels> px = fonts_.staged_pixels();
        if (!px || px->width <= 0 || px->height <= 0) return false;
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        if (!pending_) {
            glGenTextures(1, &pending_);
            glBindTexture(GL_TEXTURE_2D, pending_);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            if (swizzle_) {
                const GLint to_white_alpha[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
                glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, to_white_alpha);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, px->width, px->height, 0, GL_RED, GL_UNSIGNED_BYTE,
                             nullptr);
            } else {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, px->width, px->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             nullptr);
            }
            row_ = 0;
        }
        glBindTexture(GL_TEXTURE_2D, pending_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const int rows = std::min(ROWS_PER_FRAME, px->height - row_);
        const unsigned char* strip = px->alpha + std::size_t(row_) * std::size_t(px->width);
        if (swizzle_) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row_, px->width, rows, GL_RED, GL_UNSIGNED_BYTE, strip);
        } else {
            rgba_.resize(std::size_t(px->width) * std::size_t(rows) * 4);
            for (std::size_t i = 0; i < std::size_t(px->width) * std::size_t(rows); ++i) {
                rgba_[4 * i] = rgba_[4 * i + 1] = rgba_[4 * i + 2] = 255;
                rgba_[4 * i + 3] = strip[i];
            }
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row_, px->width, rows, GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba_.data());
        }
        glBindTexture(GL_TEXTURE_2D, GLuint(bound));
        row_ += rows;
        if (row_ < px->height) return false;
        fonts_.install_staged(reinterpret_cast<void*>(static_cast<std::intptr_t>(pending_)));
        if (current_) glDeleteTextures(1, &current_);
        current_ = pending_;
        pending_ = 0;
        return true;
    }

  private:
    FontLibrary& fonts_;
    bool swizzle_ = false;
    GLuint pending_ = 0;  // texture being filled
    GLuint current_ = 0;  // texture of the installed atlas, once it is one of ours
    int row_ = 0;
    std::vector<unsigned char> rgba_;
};

// Whether the pointer is over the reservation list as drawn last frame (a file dropped there is
// reserved instead of played). SDL gives a drop no position, so the pointer's is taken.
bool pointer_over_queue(SDL_Window* window, const App& app) {
    if (!app.queue_drop_area) return false;
    int gx = 0, gy = 0, wx = 0, wy = 0;
    SDL_GetGlobalMouseState(&gx, &gy);
    SDL_GetWindowPosition(window, &wx, &wy);
    const float x = float(gx - wx), y = float(gy - wy);
    const auto& a = *app.queue_drop_area;
    return x >= a[0] && y >= a[1] && x < a[2] && y < a[3];
}

// Ctrl+R, pressed this frame while no text box has the keyboard. ImGui 1.86 keeps the SDL backend's
// keys by scancode.
bool record_shortcut_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.WantTextInput || !io.KeyCtrl) return false;
    return ImGui::IsKeyPressed(SDL_SCANCODE_R, false);
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int run_window(const WindowOptions& options, std::vector<std::string> args) {
    const auto started = std::chrono::steady_clock::now();
    FrameLog frame_log;
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name);
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // SIGINT and SIGTERM are the program's own (stop_signals); SDL must not turn them into events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only drivers that show the window; SDL_VIDEODRIVER, when set, still decides.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, video_drivers_with_a_screen());
    // Checked before any other start-up work, so that without a display the program ends at once.
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr,
                     "tunevox: 창을 열 수 없어요: 화면을 찾지 못했어요 (DISPLAY 또는 WAYLAND_DISPLAY)\n");
        return 1;
    }
    // Slow start-up work that needs no window runs while the window opens: the fonts are found, read
    // and baked. (The App looks for yt-dlp on a job thread of its own.)
    auto fonts = std::make_unique<FontLibrary>();
    fonts->prepare();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window =
        SDL_CreateWindow(options.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                         options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) {
        std::fprintf(stderr, "tunevox: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
    SDL_GLContext gl = SDL_GL_CreateContext(window);
    if (!gl) {
        std::fprintf(stderr, "tunevox: %s\n", SDL_GetError());
        SDL_DestroyWindow(window);
        SDL_Quit();
        return 1;
    }
    SDL_GL_MakeCurrent(window, gl);
    SDL_GL_SetSwapInterval(1);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is stored between runs
    ImGui::StyleColorsDark();
    frame_log.line("window_ms", ms_since(started));
    fonts->install();
    frame_log.line("fonts_ms", ms_since(started));
    set_ui_fonts(fonts.get());
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 150");
    auto uploader = std::make_unique<AtlasUploader>(*fonts);

    frame_log.line("app_start_ms", ms_since(started));
    const Uint32 wake_event = SDL_RegisterEvents(1);
    auto waker = std::make_shared<SdlWaker>(wake_event);
    AppEnvironment env = AppEnvironment::system(waker, std::move(args));
    auto app = std::make_unique<App>(std::move(env));
    frame_log.line("app_ready_ms", ms_since(started));
    bool first_frame = true;
    bool running = true;
    std::vector<DroppedFile> dropped;
    std::optional<SDL_Event> carried;  // an event held over to the next frame
    while (running) {
        // Sleep until something happens, but draw at least every 33 ms so position, meters and
        // lyrics move on their own.
        // ImGui 1.86 sees a key only as down or up at each frame, so a press and its release in
        // the same batch of events would never register (a quick tap of Space while a frame was
        // slow). Such a release waits for the next frame: the batch ends before it.
        SDL_Event event;
        bool have = false;
        if (carried) {
            event = *carried;
            carried.reset();
            have = true;
        } else {
            have = !first_frame && SDL_WaitEventTimeout(&event, 33) != 0;
        }
        const auto frame_start = std::chrono::steady_clock::now();
        std::vector<SDL_Scancode> pressed;
        while (have) {
            if (event.type == SDL_KEYUP &&
                std::find(pressed.begin(), pressed.end(), event.key.keysym.scancode) != pressed.end()) {
                carried = event;
                break;
            }
            if (event.type == SDL_KEYDOWN) pressed.push_back(event.key.keysym.scancode);
            ImGui_ImplSDL2_ProcessEvent(&event);
            if (event.type == SDL_QUIT) running = false;
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                event.window.windowID == SDL_GetWindowID(window))
                running = false;
            if (event.type == SDL_DROPFILE && event.drop.file) {
                dropped.push_back({std::filesystem::path(event.drop.file), pointer_over_queue(window, *app)});
                SDL_free(event.drop.file);
            }
            have = SDL_PollEvent(&event) != 0;
        }
        if (stop_signal() != 0) running = false;  // SIGINT or SIGTERM: close as if asked to
        if (!running) break;

        if (uploader->step()) frame_log.line("atlas_installed_ms", ms_since(started));
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();

        app->apply_job_events();
        app->watch_output_device();
        app->take_dropped_files(dropped);
        dropped.clear();
        app->apply_space_shortcut(space_shortcut_pressed());
        app->apply_end_of_song_rewind();
        app->update_queue_and_memory(std::chrono::steady_clock::now());
        app->apply_record_shortcut(record_shortcut_pressed());
        app->update_recording();
        update_pitch_guide(*app);
        fonts->want_lyric_text(lyric_text_of(*app));
        draw_panels(*app);

        ImGui::Render();
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.08f, 0.08f, 0.10f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window);

        const auto frame_end = std::chrono::steady_clock::now();
        frame_log.frame(std::chrono::duration<double, std::milli>(frame_end - started).count(),
                        std::chrono::duration<double, std::milli>(frame_end - frame_start).count());
        frame_log.state(*app, ms_since(started));
        if (first_frame) {
            first_frame = false;
            frame_log.line("first_frame_ms", ms_since(started));
        }
    }

    // The App goes first: its engine stops and job threads find the channel closed.
    app.reset();
    uploader.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    fonts->detach();
    ImGui::DestroyContext();
    set_ui_fonts(nullptr);
    // A background bake of the full atlas can take seconds; the process ends right after this
    // function, so the library is let go without waiting for it.
    static_cast<void>(fonts.release());
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
