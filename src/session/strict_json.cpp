#include "session/strict_json.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using json = nlohmann::json;

struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Drops the library's "[json.exception.parse_error.101] " tag; the rest is the description.
std::string without_tag(std::string text) {
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

// The key as a one-line message may show it: quoted, escaped to ASCII and cut after 80 characters.
std::string key_for_message(const json& key) {
    std::string text = key.dump(-1, ' ', true);
    if (text.size() > 80) text = text.substr(0, 80) + "…";
    return text;
}

}  // namespace

tl::expected<json, std::string> parse_strict_json(std::string_view text) {
    // One set of keys per object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    const json::parser_callback_t check = [&open_objects](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey("duplicate key " + key_for_message(parsed));
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& e) {
        return tl::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        return tl::unexpected(without_tag(e.what()));
    }
}
