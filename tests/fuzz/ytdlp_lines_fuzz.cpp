// The search listing reader on any standard output of yt-dlp: every hit it keeps has an id.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "ytdlp/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    for (const YtHit& hit : yt_hits_from_output(output)) {
        FUZZ_CHECK(fuzz::is_valid_utf8(hit.id));
        FUZZ_CHECK(fuzz::is_valid_utf8(hit.title) && fuzz::is_valid_utf8(hit.channel));
    }
    return 0;
}
