#pragma once
// A headless ImGui for panel tests: a context with no platform or renderer backend, the default
// font atlas, and a pointer and keyboard driven through ImGuiIO one frame at a time.

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

class HeadlessUi {
  public:
    HeadlessUi() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1240.0f, 780.0f);
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessUi() { ImGui::DestroyContext(context_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame with the pointer at pos and the left button as given; body draws inside a plain
    // window at the top-left corner of the display (WIDTH wide), or draws panels of its own.
    void frame(ImVec2 pos, bool down, const std::function<void()>& body, bool own_window = true) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = pos;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        if (own_window) {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(WIDTH, 400.0f));
            ImGui::Begin("test", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings);
            body();
            ImGui::End();
        } else {
            body();
        }
        ImGui::Render();
    }

    // A click: move there, press, release (three frames), drawing body each time.
    void click(ImVec2 pos, const std::function<void()>& body) {
        frame(pos, false, body);
        frame(pos, true, body);
        frame(pos, false, body);
    }

    // Where the content of the test window starts, in screen points.
    static ImVec2 origin() { return ImGui::GetStyle().WindowPadding; }

    static constexpr float WIDTH = 580.0f;  // the central area at the start size

  private:
    ImGuiContext* context_ = nullptr;
};

// An App without devices, engine or yt-dlp.
inline std::unique_ptr<App> make_quiet_app(std::vector<std::string> inputs = {},
                                           std::vector<std::string> outputs = {}) {
    AppEnvironment env;
    env.list_devices = [inputs, outputs] { return DeviceLists{inputs, outputs}; };
    return std::make_unique<App>(std::move(env));
}
