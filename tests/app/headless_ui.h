#pragma once
// A headless ImGui for panel tests: a context with no platform or renderer backend, the default
// font atlas, and a pointer and keyboard driven through ImGuiIO one frame at a time.

#include <imgui.h>
#include <imgui_internal.h>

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

    // The first point, probing down the column at x one frame per step, where the pointer rests on
    // an item for which `hovered` holds (asked after the frame); nullopt when there is none.
    std::optional<ImVec2> find(float x, const std::function<void()>& body,
                               const std::function<bool(ImGuiID hovered_id)>& hovered,
                               bool own_window = true) {
        for (float y = 1.0f; y < ImGui::GetIO().DisplaySize.y; y += 2.0f) {
            frame(ImVec2(x, y), false, body, own_window);
            if (GImGui->HoveredId != 0 && hovered(GImGui->HoveredId)) return ImVec2(x, y + 1.0f);
        }
        return std::nullopt;
    }

    // The test for find: the item called label, drawn at the top level of window (with push_id,
    // inside that ID scope).
    static std::function<bool(ImGuiID)> item(const char* window, const char* label,
                                             const char* push_id = nullptr) {
        return [=](ImGuiID id) {
            ImGuiWindow* w = ImGui::FindWindowByName(window);
            if (w == nullptr) return false;
            const ImGuiID scope = push_id ? ImHashStr(push_id, 0, w->ID) : w->ID;
            return id == ImHashStr(label, 0, scope);
        };
    }

    // The test for find: any item of a child window whose name starts with parent + "/" + child.
    static std::function<bool(ImGuiID)> in_child(const char* parent, const char* child) {
        return [=](ImGuiID) {
            ImGuiWindow* w = GImGui->HoveredWindow;
            const std::string prefix = std::string(parent) + "/" + child;
            return w != nullptr && std::string(w->Name).rfind(prefix, 0) == 0;
        };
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
