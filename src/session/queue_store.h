#pragma once
// The reservation queue on disk: "queue.json" in the state folder, a small human-readable list of
// the reserved songs (the current one first, so a crash in the middle of a song gives it back).
// Progress and failures are not kept: they are found again when the list is read. Any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/song_queue.h"
#include "session/strict_json.h"

inline constexpr const char* QUEUE_FILE_NAME = "queue.json";

// The current song (if any) and the waiting entries as one JSON document.
std::string queue_to_json(const SongQueue& queue);

// The entries of a document written by queue_to_json, in order (ids left 0). An entry without a
// readable place is skipped, a title or length of the wrong type is left out; both are counted in
// skipped. Error: the document is not a JSON object with a "queue" list.
tl::expected<std::vector<QueueEntry>, std::string> queue_from_json(std::string_view text, Skipped& skipped);
