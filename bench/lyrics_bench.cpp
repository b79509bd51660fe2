// The lyrics parser on hostile and oversized texts: one line of 80,000 and of 300,000 time tags,
// a large ordinary LRC file's text (cut to what the parser reads), and the lyrics of one service
// hit whose synced text is 8 MB of tags (what a click on a hit parses on the UI thread).

#include <benchmark/benchmark.h>

#include <string>

#include "lyrics/lyrics.h"
#include "lyrics/lyrics_search.h"

namespace {

std::string tag_line(int tags) {
    std::string line;
    line.reserve(std::size_t(tags) * 11 + 8);
    for (int i = 0; i < tags; ++i) {
        line += "[00:0";
        line += std::to_string(i % 10);
        line += ".00] ";
    }
    return line + "후렴";
}

std::string ordinary_lrc(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (int i = 0; text.size() < bytes; ++i) {
        text += '[';
        text += std::to_string(i / 6000 % 100);
        text += ':';
        text += std::to_string(i / 100 % 60);
        text += ".00]가사 한 줄 ";
        text += std::to_string(i);
        text += '\n';
    }
    return text;
}

void BM_tag_line(benchmark::State& state) {
    const std::string line = tag_line(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_lyrics(line));
    state.SetBytesProcessed(state.iterations() * std::int64_t(line.size()));
}
BENCHMARK(BM_tag_line)->Arg(80000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_ordinary_file_text(benchmark::State& state) {
    const std::string text = ordinary_lrc(std::size_t(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(parse_lyrics(text));
}
BENCHMARK(BM_ordinary_file_text)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_hit_lyrics(benchmark::State& state) {
    LrcHit hit;
    hit.synced_lyrics = tag_line((8 << 20) / 11);
    for (auto _ : state) benchmark::DoNotOptimize(lyrics_from_hit(hit));
}
BENCHMARK(BM_hit_lyrics)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
