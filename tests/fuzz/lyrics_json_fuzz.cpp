// read_lrc_hits on any answer body: a list of hits or a one-line description.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lyrics/lyrics_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto hits = read_lrc_hits(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!hits) {
        FUZZ_CHECK(!hits.error().empty());
        FUZZ_CHECK(hits.error().find('\n') == std::string::npos);
        return 0;
    }
    // The choices made with the hits must hold for whatever the service sent.
    if (auto pick = pick_synced_hit(*hits, 200.0)) FUZZ_CHECK(*pick < hits->size());
    for (const LrcHit& hit : *hits) (void)lyrics_from_hit(hit);
    return 0;
}
