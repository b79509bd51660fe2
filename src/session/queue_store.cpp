/*
 * Turns the reservation queue into a versioned JSON document and reads one back into plain
 * entries. queue_to_json writes a "version" 1 object whose "queue" array holds the current song,
 * when there is one, followed by the waiting entries, each one built by entry_json.
 * queue_from_json parses with parse_strict_json and walks that array in order, building each
 * QueueEntry from scratch. Because of that, id, state, percent and reason keep their defaults (0,
 * waiting, 0, empty), and a video's cache path stays empty.
 */
#include "session/queue_store.h"

#include <nlohmann/json.hpp>

#include "session/strict_json.h"

using json = nlohmann::json;

namespace {

// Exactly one place key is written per entry, chosen by source; an empty page or extractor and a
// missing length are left out, so reading gives back the same defaults.
json entry_json(const QueueEntry& e) {
    json j = json::object();
    if (e.source == QueueSource::file) {
        j["file"] = e.path.string();
    } else {
        j["youtube"] = e.video_id;
        if (!e.page_url.empty()) j["page"] = e.page_url;
        if (!e.extractor.empty()) j["extractor"] = e.extractor;
    }
    j["title"] = e.title;
    if (e.length_s) j["length_s"] = *e.length_s;
    return j;
}

}  // namespace

std::string queue_to_json(const SongQueue& queue) {
    json list = json::array();
    // The current song is not marked as such: when read back it is simply the first entry.
    if (queue.current()) list.push_back(entry_json(*queue.current()));
    for (const QueueEntry& e : queue.entries()) list.push_back(entry_json(e));
    json doc = {{"version", 1}, {"queue", std::move(list)}};
    return doc.dump(2) + "\n";
}

tl::expected<std::vector<QueueEntry>, std::string> queue_from_json(std::string_view text, Skipped& skipped) {
    auto doc = parse_strict_json(text);
    if (!doc) return tl::unexpected(doc.error());
    if (!doc->is_object() || !doc->contains("queue") || !(*doc)["queue"].is_array())
        return tl::unexpected(std::string("no \"queue\" list"));
    std::vector<QueueEntry> entries;
    for (const json& item : (*doc)["queue"]) {
        if (!item.is_object()) {
            skipped.add("a queue entry is not an object");
            continue;
        }
        QueueEntry e;
        const bool is_file = item.contains("file"), is_video = item.contains("youtube");
        // Having both place keys or neither is ambiguous, e.g. {"file":"a","youtube":"b"}, so the
        // entry is skipped rather than guessed.
        if (is_file == is_video) {
            skipped.add("an entry needs \"file\" or \"youtube\"");
            continue;
        }
        const json& where = is_file ? item["file"] : item["youtube"];
        // An empty string is refused the same way as a non-string.
        if (!where.is_string() || where.get<std::string>().empty()) {
            skipped.add("an entry's place is not a text");
            continue;
        }
        if (is_file) {
            e.source = QueueSource::file;
            e.path = where.get<std::string>();
        } else {
            e.source = QueueSource::youtube;
            e.video_id = where.get<std::string>();
            for (auto [key, field] : {std::pair<const char*, std::string*>{"page", &e.page_url},
                                      std::pair<const char*, std::string*>{"extractor", &e.extractor}}) {
                if (!item.contains(key)) continue;
                if (!item[key].is_string())
                    return tl::unexpected("\"" + std::string(key) + "\" is not a text");
                *field = item[key].get<std::string>();
            }
        }
        if (item.contains("title")) {
            if (item["title"].is_string())
                e.title = item["title"].get<std::string>();
            else
                skipped.add("\"title\" is not a text");
        }
        // null counts as no length: length_s stays empty and nothing is counted.
        if (item.contains("length_s") && !item["length_s"].is_null()) {
            if (item["length_s"].is_number())
                e.length_s = item["length_s"].get<double>();
            else
                skipped.add("\"length_s\" is not a number");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}
