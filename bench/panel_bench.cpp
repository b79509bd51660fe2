// One whole frame of the window's panels, headless (no renderer), with long hit lists: 10,000
// videos and 10,000 lyrics hits against 20 of each. Only the rows in view should cost anything.
// And the start-up font atlas, which the window's first frame waits for (font lookup, reading the
// files and baking), against the full atlas that follows in the background.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/font_atlas.h"

#include "app/headless_ui.h"
#include "app/panels.h"

namespace {

void BM_panels_with_hits(benchmark::State& state) {
    HeadlessUi ui;
    auto app = make_quiet_app();
    app->ytdlp_path = "/nonexistent/yt-dlp";
    for (int i = 0; i < state.range(0); ++i) {
        app->yt_hits.push_back(
            YtHit{"id" + std::to_string(i), "노래 제목 " + std::to_string(i), "채널", 187.9});
        app->lyric_hits.push_back(LrcHit{"곡 " + std::to_string(i), "가수", 187.9, std::nullopt, "[00:01]x"});
    }
    auto draw = [&] { draw_panels(*app); };
    ui.frame(ImVec2(-1, -1), false, draw, false);
    for (auto _ : state) ui.frame(ImVec2(-1, -1), false, draw, false);
}
BENCHMARK(BM_panels_with_hits)->Arg(20)->Arg(10000)->Unit(benchmark::kMillisecond);

// The time to the installed start-up atlas (the first frame's wait), or with full set, to the
// installed full atlas as well.
void BM_font_atlas(benchmark::State& state) {
    const bool full = state.range(0) != 0;
    for (auto _ : state) {
        ImGuiContext* context = ImGui::CreateContext();
        const auto t0 = std::chrono::steady_clock::now();
        {
            FontLibrary fonts;
            fonts.init();
            if (full) fonts.wait_for_background();
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            fonts.wait_for_background();  // not timed: the background bake ends before the next start
            fonts.detach();
        }
        ImGui::DestroyContext(context);
    }
}
BENCHMARK(BM_font_atlas)
    ->ArgName("full")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
