/*
 * Keeps per-song settings in memory and moves them to and from JSON. Each song's key is text built
 * from a file's size, modification time and path, or from a video id. SongMemory holds (key,
 * settings) pairs oldest first: remember() moves a song to the back and trims from the front past
 * MAX_SONGS. to_json writes every entry. from_json reads the list newest first, clamps each number
 * to its control's range and drops duplicates and all-default entries, then reverses the result to
 * restore the order.
 */
#include "session/song_memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "session/strict_json.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// "\"key\"" for messages.
std::string quoted(const char* key) {
    std::string text(1, '"');
    text += key;
    text += '"';
    return text;
}

// Field-by-field equality of two optional hits, used by operator==: two empty hits are equal,
// while one empty and one present are different.
bool same_hit(const std::optional<LrcHit>& a, const std::optional<LrcHit>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->track_name == b->track_name && a->artist_name == b->artist_name && a->duration == b->duration &&
           a->plain_lyrics == b->plain_lyrics && a->synced_lyrics == b->synced_lyrics;
}

json hit_json(const LrcHit& hit) {
    json j = json::object();
    if (hit.track_name) j["trackName"] = *hit.track_name;
    if (hit.artist_name) j["artistName"] = *hit.artist_name;
    if (hit.duration) j["duration"] = *hit.duration;
    if (hit.plain_lyrics) j["plainLyrics"] = *hit.plain_lyrics;
    if (hit.synced_lyrics) j["syncedLyrics"] = *hit.synced_lyrics;
    return j;
}

// Three outcomes: an empty optional when the key is absent or null, the text when it is a string,
// and otherwise an error message such as "\"trackName\" is not a text".
tl::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) return std::optional<std::string>();
    if (!object[key].is_string()) return tl::unexpected(quoted(key) + " is not a text");
    return std::optional<std::string>(object[key].get<std::string>());
}

// The hit's fields that read; a field of the wrong type is left out and counted.
std::optional<LrcHit> hit_from_json(const json& j, Skipped& skipped) {
    if (!j.is_object()) {
        skipped.add("\"lyrics_hit\" is not an object");
        return std::nullopt;
    }
    LrcHit hit;
    // Applies optional_text to one field: on error the field stays empty and the message goes to
    // skipped, so one bad field does not lose the rest of the hit.
    auto take = [&](const char* key, std::optional<std::string>& field) {
        if (auto text = optional_text(j, key))
            field = std::move(*text);
        else
            skipped.add(text.error());
    };
    take("trackName", hit.track_name);
    take("artistName", hit.artist_name);
    take("plainLyrics", hit.plain_lyrics);
    take("syncedLyrics", hit.synced_lyrics);
    if (j.contains("duration") && !j["duration"].is_null()) {
        if (j["duration"].is_number())
            hit.duration = j["duration"].get<double>();
        else
            skipped.add("\"duration\" is not a number");
    }
    return hit;
}

// A number field kept inside its control's range (clamped as a double: a huge number does not fit
// a float); a missing field, or one of the wrong type (counted), keeps the default.
float number_in(const json& object, const char* key, float fallback, float lo, float hi, Skipped& skipped) {
    if (!object.contains(key)) return fallback;
    if (!object[key].is_number()) {
        skipped.add(quoted(key) + " is not a number");
        return fallback;
    }
    // Example: a key of 15 with range -12..12 gives 12; for best_score, a JSON 1e300 is clamped to
    // 100 before the cast to float.
    return float(std::clamp(object[key].get<double>(), double(lo), double(hi)));
}

std::string signed_whole(float v) {
    char text[32];
    // Rounded to the nearest whole number with an explicit sign: 2.4 gives "+2", -0.6 gives "-1".
    std::snprintf(text, sizeof text, "%+d", int(std::lround(v)));
    return text;
}

std::string percent(float v) {
    // A ratio as a whole percent: 0.9 gives "90%", 1.25 gives "125%".
    return std::to_string(int(std::lround(v * 100.0f))) + "%";
}

}  // namespace

bool SongSettings::is_default() const {
    // These are exact float comparisons: a tempo of 1.0001 already counts as worth keeping.
    return key == 0.0f && tempo == 1.0f && speed == 1.0f && vocal_reduction == 0.0f &&
           lyrics_offset == 0.0f && !lyrics_hit && !best_score;
}

bool SongSettings::operator==(const SongSettings& other) const {
    return key == other.key && tempo == other.tempo && speed == other.speed &&
           vocal_reduction == other.vocal_reduction && lyrics_offset == other.lyrics_offset &&
           same_hit(lyrics_hit, other.lyrics_hit) && best_score == other.best_score;
}

std::optional<std::string> song_key_for_file(const fs::path& path) {
    std::error_code ec;
    // Any error here, or in the size or time lookups, gives no key at all rather than a partial
    // one.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(absolute, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(absolute, ec);
    if (ec) return std::nullopt;
    // Example key: a 1234-byte file at /music/a.mp3 gives "file 1234 <ns> /music/a.mp3", so a
    // rewrite that moves the time or size makes a new key.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    return "file " + std::to_string(size) + " " + std::to_string(ns) + " " +
           absolute.lexically_normal().string();
}

std::string song_key_for_video(const std::string& video_id) {
    return "youtube " + video_id;
}

std::string song_settings_note(const SongSettings& s) {
    std::vector<std::string> parts;
    if (s.key != 0.0f) parts.push_back("키 " + signed_whole(s.key));
    if (s.tempo != 1.0f) parts.push_back("템포 " + percent(s.tempo));
    if (s.speed != 1.0f) parts.push_back("속도 " + percent(s.speed));
    if (s.vocal_reduction != 0.0f) parts.push_back("목소리 줄이기 " + percent(s.vocal_reduction));
    if (s.lyrics_offset != 0.0f) {
        char text[32];
        // Two decimals with a sign: an offset of 0.5 gives "싱크 +0.50초".
        std::snprintf(text, sizeof text, "싱크 %+.2f초", double(s.lyrics_offset));
        parts.push_back(text);
    }
    // best_score is not part of the note, so a song with only a score gives an empty note.
    if (s.lyrics_hit) parts.push_back("고른 가사");
    std::string note;
    for (const std::string& part : parts) {
        // Parts are joined with " · ": key 2 with tempo 0.9 gives "키 +2 · 템포 90%".
        if (!note.empty()) note += " · ";
        note += part;
    }
    return note;
}

std::optional<SongSettings> SongMemory::find(const std::string& song_key) const {
    // A linear search over at most MAX_SONGS entries; keys are unique because remember() forgets
    // first and from_json drops duplicates.
    for (const auto& [key, settings] : songs_)
        if (key == song_key) return settings;
    return std::nullopt;
}

void SongMemory::remember(const std::string& song_key, const SongSettings& settings) {
    // Forgetting first moves an existing song to the newest end and keeps keys unique; default
    // settings then leave it forgotten.
    forget(song_key);
    if (settings.is_default()) return;
    songs_.emplace_back(song_key, settings);
    // Trim the oldest entries from the front: with 1001 entries the first is erased, leaving the
    // newest 1000.
    if (songs_.size() > MAX_SONGS) songs_.erase(songs_.begin(), songs_.end() - std::ptrdiff_t(MAX_SONGS));
}

void SongMemory::forget(const std::string& song_key) {
    std::erase_if(songs_, [&](const auto& entry) { return entry.first == song_key; });
}

std::string SongMemory::to_json() const {
    json list = json::array();
    for (const auto& [key, s] : songs_) {
        // All five numbers are written even at their defaults; the hit and the score are written
        // only when present.
        json j = {{"song", key},
                  {"key", s.key},
                  {"tempo", s.tempo},
                  {"speed", s.speed},
                  {"vocal_reduction", s.vocal_reduction},
                  {"lyrics_offset", s.lyrics_offset}};
        if (s.lyrics_hit) j["lyrics_hit"] = hit_json(*s.lyrics_hit);
        if (s.best_score) j["best_score"] = *s.best_score;
        list.push_back(std::move(j));
    }
    json doc = {{"version", 1}, {"songs", std::move(list)}};
    return doc.dump(2) + "\n";
}

tl::expected<SongMemory, std::string> SongMemory::from_json(std::string_view text, Skipped& skipped) {
    auto doc = parse_strict_json(text);
    if (!doc) return tl::unexpected(doc.error());
    if (!doc->is_object() || !doc->contains("songs") || !(*doc)["songs"].is_array())
        return tl::unexpected(std::string("no \"songs\" list"));
    SongMemory memory;
    const json& songs = (*doc)["songs"];
    // Read from the newest (last) back: the newest entry of a song wins, as remember() would have
    // it, and reading stops at the limit, so a long file costs one pass.
    std::set<std::string> seen;
    // With 1500 distinct songs in the file, only the last 1000 are read; the loop stops before
    // reaching the older ones.
    for (auto it = songs.rbegin(); it != songs.rend() && memory.songs_.size() < MAX_SONGS; ++it) {
        const json& item = *it;
        if (!item.is_object() || !item.contains("song") || !item["song"].is_string()) {
            skipped.add("a song has no \"song\" text");
            continue;
        }
        std::string key = item["song"].get<std::string>();
        // An older duplicate of a song already read is passed over without being counted in
        // skipped.
        if (!seen.insert(key).second) continue;
        SongSettings s;
        // Semitones are whole numbers: 2.6 becomes 3 after clamping to -12..12.
        s.key = std::round(number_in(item, "key", 0.0f, -12.0f, 12.0f, skipped));
        s.tempo = number_in(item, "tempo", 1.0f, 0.5f, 1.5f, skipped);
        s.speed = number_in(item, "speed", 1.0f, 0.5f, 1.5f, skipped);
        s.vocal_reduction = number_in(item, "vocal_reduction", 0.0f, 0.0f, 1.0f, skipped);
        s.lyrics_offset = number_in(item, "lyrics_offset", 0.0f, -60.0f, 60.0f, skipped);
        if (item.contains("lyrics_hit") && !item["lyrics_hit"].is_null())
            s.lyrics_hit = hit_from_json(item["lyrics_hit"], skipped);
        if (item.contains("best_score") && !item["best_score"].is_null())
            s.best_score = int(std::lround(number_in(item, "best_score", 0.0f, 0.0f, 100.0f, skipped)));
        // An entry that reads back as all defaults is not kept, as in remember(); its key is still
        // in seen, so an older entry of the same song is not used instead.
        if (!s.is_default()) memory.songs_.emplace_back(std::move(key), std::move(s));
    }
    std::reverse(memory.songs_.begin(), memory.songs_.end());  // oldest first again
    return memory;
}
