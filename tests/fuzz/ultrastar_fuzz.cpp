// The UltraStar reader and the word fill on any bytes: notes in time order, every word inside its
// line's text and in order, and a fill that never passes the line's last character.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "lyrics/lyrics_timing.h"
#include "lyrics/ultrastar.h"

namespace {

void check_words(const Lyrics& lyrics) {
    for (const LyricLine& line : lyrics.lines) {
        std::size_t at = 0;
        for (const LyricWord& word : line.words) {
            FUZZ_CHECK(word.text_begin == at && word.text_end > word.text_begin && word.text_end <= line.text.size());
            FUZZ_CHECK(!(word.end < word.time));
            at = word.text_end;
        }
        if (!line.words.empty()) {
            FUZZ_CHECK(at == line.text.size());
            const auto fill = word_fill_characters(line, line.words.back().end + 1.0);
            FUZZ_CHECK(fill && *fill <= double(count_scalar_values(line.text)) + 1e-9);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)looks_like_ultrastar(bytes);
    const std::string text = decode_ultrastar_bytes(bytes);
    FUZZ_CHECK(is_valid_utf8(text));
    if (auto song = parse_ultrastar(text)) {
        for (std::size_t i = 1; i < song->lyrics.notes.size(); ++i)
            FUZZ_CHECK(!(song->lyrics.notes[i].start_s < song->lyrics.notes[i - 1].start_s));
        check_words(song->lyrics);
    }
    check_words(parse_lyrics(text));
    return 0;
}
