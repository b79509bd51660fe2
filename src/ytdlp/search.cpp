/*
 * Searches for videos by running yt-dlp once and turning its standard output into a list of YtHit
 * values. search_videos builds the target from the query, hands it to run_ytdlp_search, and passes
 * any error on unchanged. yt_hits_from_output splits the output into lines and parses each line on
 * its own with parse_line. hit_from then maps each parsed object to a hit, and a line that fails
 * at either step is dropped without affecting its neighbours. The path-only overload wraps the
 * path in a YtdlpRun with no extras and calls the other overload.
 */
#include "ytdlp/search.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "ytdlp/contract.h"

namespace {

using nlohmann::json;

constexpr const char* UNTITLED = "(제목 없음)";

std::string search_target(const std::string& query) {
    if (query.rfind("http://", 0) == 0 || query.rfind("https://", 0) == 0) return query;
    return "ytsearch15:" + query;
}

// One line as exactly one JSON value, or nothing. An object that names a key twice is unreadable,
// not silently "last one wins".
std::optional<json> parse_line(const std::string& line) {
    // There is one key set per object still open, so nested objects are checked separately:
    // {"a":{"a":1}} is accepted, and {"a":1,"a":2} is rejected.
    std::vector<std::set<std::string>> keys_per_object;
    bool duplicate_key = false;
    const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys_per_object.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys_per_object.empty()) keys_per_object.pop_back();
        } else if (event == json::parse_event_t::key && !keys_per_object.empty()) {
            // insert reports false in .second when the key is already in the innermost open
            // object's set.
            if (!keys_per_object.back().insert(parsed.get<std::string>()).second) duplicate_key = true;
        }
        // Returning true keeps every value, so the callback only watches and never prunes the
        // result.
        return true;
    };
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    json value = json::parse(line, watch_keys, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate_key) return std::nullopt;
    return value;
}

std::optional<YtHit> hit_from(const json& value) {
    // Arrays, scalars, and objects without a string id are not hits; every other field falls back
    // instead of rejecting the line.
    if (!value.is_object()) return std::nullopt;
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    YtHit hit;
    hit.id = id->get<std::string>();
    const auto title = value.find("title");
    hit.title = title != value.end() && title->is_string() ? title->get<std::string>() : UNTITLED;
    if (const auto channel = value.find("channel"); channel != value.end() && channel->is_string()) {
        hit.channel = channel->get<std::string>();
    } else if (const auto uploader = value.find("uploader");
               uploader != value.end() && uploader->is_string()) {
        hit.channel = uploader->get<std::string>();
    }
    if (const auto duration = value.find("duration"); duration != value.end() && duration->is_number()) {
        hit.duration = duration->get<double>();
    }
    // An empty string counts as absent, so a chain moves on: webpage_url "" with url "u" gives
    // "u".
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
            return std::nullopt;
        return found->get<std::string>();
    };
    hit.webpage_url = text_of("webpage_url").value_or(text_of("url").value_or(""));
    // A full entry names its extractor in "extractor_key", a flat search entry in "ie_key".
    hit.extractor =
        text_of("extractor_key").value_or(text_of("ie_key").value_or(text_of("extractor").value_or("")));
    return hit;
}

}  // namespace

std::vector<YtHit> yt_hits_from_output(const std::string& output) {
    std::vector<YtHit> hits;
    for (const std::string& line : output_lines(utf8_lossy(output))) {
        try {
            if (auto value = parse_line(line)) {
                // Hits keep the order of their lines; skipped lines leave no gap.
                if (auto hit = hit_from(*value)) hits.push_back(std::move(*hit));
            }
        } catch (const json::exception&) {
            // A value the reader accepted but cannot convert (none known) costs only its line.
        }
    }
    return hits;
}

tl::expected<std::vector<YtHit>, std::string> search_videos(const std::filesystem::path& ytdlp_path,
                                                            const std::string& query) {
    return search_videos(YtdlpRun{ytdlp_path, std::nullopt, nullptr, {}}, query);
}

tl::expected<std::vector<YtHit>, std::string> search_videos(const YtdlpRun& run, const std::string& query) {
    auto output = run_ytdlp_search(run, search_target(query));
    if (!output) return tl::unexpected(output.error());
    return yt_hits_from_output(*output);
}
