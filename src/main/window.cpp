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
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/font_atlas.h"
#include "app/lyrics_view.h"
#include "app/panels.h"
#include "app/widget_notes.h"
#include "app/text_input_ime.h"
#include "app/ui_style.h"
#include "platform/env_settings.h"
#include "platform/single_instance.h"
#include "platform/input_method_keys.h"
#include "platform/stop_signals.h"
#include "platform/stream_closer.h"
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
// does ("recording" on or off, "take" with the last take's file), and the latency check's text.
class FrameLog {
  public:
    FrameLog() {
        if (const auto path = env_setting("TUNEVOX_FRAME_LOG")) file_ = std::fopen(path->c_str(), "w");
        // The tests click controls by name: where each was drawn goes to the log as "at <name>".
        set_widget_notes(file_ != nullptr);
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
        note("latency_check", app.latency_check.text, latency_check_);
        // The two text boxes and the input method's composition (typing tests read them).
        note("search_text", app.search_text, search_text_);
        note("lyrics_query", app.lyrics_query, lyrics_query_);
        note("composition", ime_composition(), composition_);
        for (const auto& [name, centre] : noted_widgets()) {
            char place[48];
            std::snprintf(place, sizeof place, "%d %d", int(centre.x), int(centre.y));
            note(("at " + name).c_str(), place, places_[name]);
        }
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
    // The steady clock now, in nanoseconds since its epoch: CLOCK_MONOTONIC, the same in every
    // process, so a figure can count from the moment this process was started.
    void steady_now(const char* what) {
        if (!file_) return;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(file_, "%s %lld\n", what, static_cast<long long>(std::chrono::nanoseconds(now).count()));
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
    std::string queue_, countdown_, memory_, key_, recording_, take_, latency_check_, score_;
    std::string search_text_, lyrics_query_, composition_;
    std::map<std::string, std::string> places_;  // the widget places last written, by name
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
        // The renderer made its own RGBA texture of the start-up atlas; from now on every atlas is
        // one of ours, so that texture (four bytes a texel) goes. It clears the outgoing atlas's
        // texture id, which is why this comes before the install.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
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

// Tells the input method where the active text box's caret is, so its window (the candidates)
// opens there; only when the place changed.
void place_ime_window(const std::optional<ImeCaret>& caret) {
    static std::optional<ImeCaret> placed;
    if (!caret || caret == placed) return;
    placed = caret;
    SDL_Rect rect{int(caret->pos.x), int(caret->pos.y), 1, int(caret->height)};
    SDL_SetTextInputRect(&rect);
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int run_window(const WindowOptions& options, std::vector<std::string> args) {
    const auto started = std::chrono::steady_clock::now();
    FrameLog frame_log;
    frame_log.steady_now("setup_steady_ns");
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name);
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // SIGINT and SIGTERM are the program's own (stop_signals); SDL must not turn them into events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only drivers that show the window; SDL_VIDEODRIVER, when set, still decides.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, video_drivers_with_a_screen());
    // Slow start-up work that needs no window runs while the window opens: the fonts are found, read
    // and baked on a thread of their own. (The App looks for yt-dlp on a job thread of its own.)
    auto fonts = std::make_unique<FontLibrary>();
    fonts->prepare();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr,
                     "tunevox: 창을 열 수 없어요: 화면을 찾지 못했어요 (DISPLAY 또는 WAYLAND_DISPLAY)\n");
        // Without a display the program ends at once: the bake is let go, not waited for.
        static_cast<void>(fonts.release());
        return 1;
    }
    // One window per memory folder: a later start hands its files to the first window and ends.
    std::unique_ptr<SingleInstance> instance;
    if (const auto kept = AppEnvironment::kept_config_dir(args)) {
        instance = SingleInstance::claim(SingleInstance::default_folder(), kept->string());
        if (instance && !instance->first()) {
            auto handed = instance->hand_over(args, std::chrono::seconds(3));
            SDL_Quit();
            static_cast<void>(fonts.release());  // the bake is let go, not waited for
            if (!handed) {
                std::fprintf(stderr, "tunevox: %s\n", handed.error().c_str());
                return 1;
            }
            std::fprintf(stderr, "tunevox: 이미 열린 창에서 열어요\n");
            return 0;
        }
    }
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
    watch_raw_key_presses();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is stored between runs
    ImGui::StyleColorsDark();
    frame_log.line("window_ms", ms_since(started));
    // While the start-up atlas bakes on its thread: the renderer's shaders are compiled (its font
    // texture is made from the context's own small atlas for now) and the App is made.
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 150");
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    frame_log.line("app_start_ms", ms_since(started));
    const Uint32 wake_event = SDL_RegisterEvents(1);
    auto waker = std::make_shared<SdlWaker>(wake_event);
    if (instance) instance->serve([waker] { waker->request_repaint(); });
    AppEnvironment env = AppEnvironment::system(waker, std::move(args));
    auto app = std::make_unique<App>(std::move(env));
    frame_log.line("app_ready_ms", ms_since(started));
    // The placeholder texture goes while io.Fonts is still the context's atlas (it clears that
    // atlas's texture id), and the renderer makes one of the start-up atlas.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    fonts->install();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    frame_log.line("fonts_ms", ms_since(started));
    set_ui_fonts(fonts.get());
    auto uploader = std::make_unique<AtlasUploader>(*fonts);
    bool first_frame = true;
    bool running = true;
    std::vector<DroppedFile> dropped;
    std::optional<SDL_Event> carried;  // an event held over to the next frame
    // Keys an input method took and did not give back (input_method_keys.h): the presses seen raw
    // in this batch of events, with whether a syllable was being composed then, and the releases
    // the GUI gets in the next frame for the presses it was given.
    struct RawPress {
        SDL_Scancode key;
        bool composing;
    };
    std::vector<RawPress> raw_presses;
    std::vector<SDL_Event> given_releases;
    // One frame: the App's update, the panels, drawing. Also run while a file dialog is up.
    const auto run_frame = [&](std::chrono::steady_clock::time_point frame_start) {
        if (uploader->step()) frame_log.line("atlas_installed_ms", ms_since(started));
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        ime_new_frame();

        app->apply_job_events();
        app->watch_output_device();
        app->watch_input_device();
        app->follow_microphone();
        app->take_dropped_files(dropped);
        dropped.clear();
        app->apply_space_shortcut(space_shortcut_pressed());
        app->apply_end_of_song_rewind();
        app->update_queue_and_memory(std::chrono::steady_clock::now());
        app->apply_record_shortcut(record_shortcut_pressed());
        app->update_recording();
        app->update_latency_check(std::chrono::steady_clock::now());
        update_pitch_guide(*app);
        fonts->want_lyric_text(lyric_text_of(*app));
        draw_panels(*app);

        ImGui::Render();
        place_ime_window(ime_caret());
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
            frame_log.steady_now("first_frame_steady_ns");
            // The window shows; now the sound server's part (device lists, streams) may take its time.
            app->start_devices();
            frame_log.line("devices_ms", ms_since(started));
        }
    };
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
        for (SDL_Event& release : given_releases) ImGui_ImplSDL2_ProcessEvent(&release);
        given_releases.clear();
        while (have) {
            if (const std::optional<SDL_Scancode> raw = raw_key_press(event)) {
                raw_presses.push_back({*raw, !ime_composition().empty()});
                have = SDL_PollEvent(&event) != 0;
                continue;
            }
            if (event.type == SDL_KEYDOWN)
                std::erase_if(raw_presses,
                              [&](const RawPress& p) { return p.key == event.key.keysym.scancode; });
            if (event.type == SDL_KEYUP &&
                std::find(pressed.begin(), pressed.end(), event.key.keysym.scancode) != pressed.end()) {
                carried = event;
                break;
            }
            if (event.type == SDL_KEYDOWN) pressed.push_back(event.key.keysym.scancode);
            // The input method's syllable being composed; its commit arrives as text input, once.
            if (event.type == SDL_TEXTEDITING) ime_set_composition(event.edit.text);
            if (event.type == SDL_TEXTINPUT) ime_set_composition({});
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
        // A raw press that SDL's key event did not follow was taken by the input method: the GUI gets
        // it now, after the commit that came with it (so Enter searches the whole word, and a space
        // follows the syllable). Backspace while composing is the engine's own (it takes a jamo back).
        for (const RawPress& p : raw_presses) {
            if (p.key == SDL_SCANCODE_BACKSPACE && p.composing) continue;
            SDL_Event press{};
            press.type = SDL_KEYDOWN;
            press.key.state = SDL_PRESSED;
            press.key.windowID = SDL_GetWindowID(window);
            press.key.keysym.scancode = p.key;
            press.key.keysym.sym = SDL_GetKeyFromScancode(p.key);
            ImGui_ImplSDL2_ProcessEvent(&press);
            if (p.key == SDL_SCANCODE_SPACE) ImGui::GetIO().AddInputCharacter(' ');
            SDL_Event release = press;
            release.type = SDL_KEYUP;
            release.key.state = SDL_RELEASED;
            given_releases.push_back(release);
        }
        raw_presses.clear();
        if (stop_signal() != 0) running = false;  // SIGINT or SIGTERM: close as if asked to
        // Files from a later start: taken as if dropped on the window, which comes to the front.
        if (auto handed = instance ? instance->take_handed() : std::nullopt) {
            SDL_RaiseWindow(window);
            for (const std::string& path : *handed) dropped.push_back({std::filesystem::path(path), false});
        }
        if (!running) break;

        run_frame(frame_start);
        // A file dialog asked for in this frame: opened now, between frames, with the window's
        // frames going on behind it (input waits until it is closed).
        if (app->file_request) {
            app->run_file_request([&] {
                SDL_PumpEvents();
                SDL_FlushEvents(SDL_KEYDOWN, SDL_MULTIGESTURE);
                dropped.clear();
                run_frame(std::chrono::steady_clock::now());
            });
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
    // A device close that has not come back within its bound (a sound server that stopped
    // answering) would make SDL's audio shutdown wait for the same thread: leave audio as it is,
    // the process ends right after this.
    if (stream_closes_pending() == 0)
        SDL_Quit();
    else
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 0;
}
