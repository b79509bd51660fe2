// parse_lyrics and plain_lyrics on any text: synced lines come out in time order.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lyrics/lyrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Lyrics lyrics = parse_lyrics(text);
    if (lyrics.synced) {
        FUZZ_CHECK(!lyrics.lines.empty());
        for (size_t i = 1; i < lyrics.lines.size(); ++i) {
            // Written as "not less than" so that lines sharing a time still pass; only a step back
            // in time fails.
            FUZZ_CHECK(!(lyrics.lines[i].time < lyrics.lines[i - 1].time));
        }
    }
    const Lyrics plain = plain_lyrics(text);
    FUZZ_CHECK(!plain.synced);
    // Every line plain_lyrics gives has time zero; an input with no lines passes this loop without
    // a check.
    for (const LyricLine& line : plain.lines) FUZZ_CHECK(line.time == 0.0);
    return 0;
}
