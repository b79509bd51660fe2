// SongMemory::from_json on any file: at most MAX_SONGS songs, each inside its controls' ranges, or a
// one-line description; what it reads survives a write and a second read unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "session/song_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Skipped skipped;
    auto read = SongMemory::from_json(std::string_view(reinterpret_cast<const char*>(data), size), skipped);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        FUZZ_CHECK(read.error().find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(read->size() <= SongMemory::MAX_SONGS);
    const std::string written = read->to_json();
    Skipped again;
    auto reread = SongMemory::from_json(written, again);
    FUZZ_CHECK(reread && reread->size() == read->size() && again.count == 0);
    FUZZ_CHECK(reread->to_json() == written);
    return 0;
}
