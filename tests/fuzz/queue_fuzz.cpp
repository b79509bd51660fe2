// queue_from_json on any file: entries each with a place (a file path or a video id), or a one-line
// description.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "session/queue_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Skipped skipped;
    auto read = queue_from_json(std::string_view(reinterpret_cast<const char*>(data), size), skipped);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        FUZZ_CHECK(read.error().find('\n') == std::string::npos);
        return 0;
    }
    for (const QueueEntry& e : *read) {
        if (e.source == QueueSource::file)
            FUZZ_CHECK(!e.path.empty());
        else
            FUZZ_CHECK(!e.video_id.empty());
    }
    // Reserved again and written, the list reads back with as many entries.
    SongQueue queue;
    for (const QueueEntry& e : *read) queue.restore(e);
    Skipped again;
    auto reread = queue_from_json(queue_to_json(queue), again);
    FUZZ_CHECK(reread && reread->size() == read->size() && again.count == 0);
    return 0;
}
