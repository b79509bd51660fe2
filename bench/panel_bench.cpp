// One whole frame of the window's panels, headless (no renderer), with long hit lists: 10,000
// videos and 10,000 lyrics hits against 20 of each. Only the rows in view should cost anything.

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
