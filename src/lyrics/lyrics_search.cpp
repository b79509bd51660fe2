// The lyrics search request, the strict reader of its answer, and the choices made with the hits.

#include "lyrics/lyrics_search.h"

#include <cmath>
#include <exception>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/env_settings.h"
#include "platform/http.h"

namespace {

using json = nlohmann::json;

// Which member of a hit the current key fills; None for any key not listed, whose value is then
// read past and dropped.
enum class Field { None, TrackName, ArtistName, Duration, PlainLyrics, SyncedLyrics };

// Exact, case-sensitive match, so "Duration" or "track_name" gives None and its value is ignored
// rather than stored.
Field field_for_key(const std::string& key) {
    if (key == "trackName") return Field::TrackName;
    if (key == "artistName") return Field::ArtistName;
    if (key == "duration") return Field::Duration;
    if (key == "plainLyrics") return Field::PlainLyrics;
    if (key == "syncedLyrics") return Field::SyncedLyrics;
    return Field::None;
}

// SAX reader for [ {hit}, ... ]. The DOM parser would keep the last of two equal keys silently, so
// the answer is read event by event; every check fails the whole answer.
class HitsReader : public nlohmann::json_sax<json> {
  public:
    // One entry per object of the top list, appended when the object opens; on failure it may hold
    // a half-filled last hit, which read_lrc_hits then discards.
    std::vector<LrcHit> hits;
    std::string error;

    // Under a known key, null is accepted and stores nothing, so that member keeps its default.
    bool null() override {
        return value("null", [](LrcHit&, Field) { return true; });
    }
    // Passing nullptr as the store means no known field takes this kind: under a known key it
    // fails, under an unknown key it is skipped.
    bool boolean(bool) override { return value("a boolean", nullptr); }
    // Every JSON number becomes a double; integers past 2^53 round to the nearest double.
    bool number_integer(number_integer_t n) override { return number(static_cast<double>(n)); }
    bool number_unsigned(number_unsigned_t n) override { return number(static_cast<double>(n)); }
    bool number_float(number_float_t n, const string_t&) override { return number(n); }
    // The text is moved into the matching member; a string under "duration" falls to default and
    // fails the answer.
    bool string(string_t& text) override {
        return value("a string", [&text](LrcHit& hit, Field field) {
            switch (field) {
                case Field::TrackName:
                    hit.track_name = std::move(text);
                    return true;
                case Field::ArtistName:
                    hit.artist_name = std::move(text);
                    return true;
                case Field::PlainLyrics:
                    hit.plain_lyrics = std::move(text);
                    return true;
                case Field::SyncedLyrics:
                    hit.synced_lyrics = std::move(text);
                    return true;
                default:
                    return false;
            }
        });
    }
    bool binary(binary_t&) override { return value("binary data", nullptr); }

    // Only an object directly in the list starts a hit, and the duplicate-key set is reset there,
    // so the same key may appear once in each hit.
    bool start_object(std::size_t) override {
        if (depth_ == 1) {
            hits.emplace_back();
            seen_.clear();
            depth_ = 2;
            return true;
        }
        return open_container("an object");
    }
    // Keys inside ignored values leave field_ and key_ untouched; key_ is kept for error messages.
    // Unknown keys may repeat freely, since only known fields enter seen_.
    bool key(string_t& name) override {
        if (depth_ != 2) return true;  // inside an ignored value
        field_ = field_for_key(name);
        if (field_ != Field::None && !seen_.insert(field_).second)
            return fail("duplicate key \"" + name + "\"");
        key_ = name;
        return true;
    }
    // Closing a hit returns to depth 1; closing an ignored nested object returns toward 2, where
    // the next key sets field_ again.
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return open_container("an array");
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the description.
        std::string text = e.what();
        if (!text.empty() && text[0] == '[') {
            size_t close = text.find("] ");
            if (close != std::string::npos) text.erase(0, close + 2);
        }
        return fail(text);
    }

  private:
    // Shared by every scalar: depth 0 means the answer is a bare value, depth 1 a scalar in the
    // list in place of a hit; deeper values and unknown keys pass unread.
    template <typename Store>
    bool value(const char* kind, Store store) {
        if (depth_ == 0) return fail(std::string("expected an array of hits, found ") + kind);
        if (depth_ == 1) return fail(std::string("expected an object for each hit, found ") + kind);
        if (depth_ > 2 || field_ == Field::None) return true;
        if constexpr (!std::is_same_v<Store, std::nullptr_t>) {
            if (store(hits.back(), field_)) return true;
        }
        return fail("invalid type for \"" + key_ + "\": " + kind);
    }
    // A number counts only under "duration", e.g. "duration": 213 gives 213.0.
    bool number(double n) {
        return value("a number", [n](LrcHit& hit, Field field) {
            if (field != Field::Duration) return false;
            hit.duration = n;
            return true;
        });
    }
    // A container under a known key is a type error; under an unknown key the depth rises so
    // everything inside is skipped until its matching end.
    bool open_container(const char* kind) {
        if (depth_ == 0) return fail(std::string("expected an array of hits, found ") + kind);
        if (depth_ == 1) return fail(std::string("expected an object for each hit, found ") + kind);
        if (depth_ == 2 && field_ != Field::None) return fail("invalid type for \"" + key_ + "\": " + kind);
        ++depth_;  // an ignored value of an unknown key
        return true;
    }
    // Returning false makes sax_parse stop at once; only the first message is kept, as later ones
    // would follow from it.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    int depth_ = 0;  // 0 outside, 1 in the list, 2 in a hit, deeper inside ignored values
    Field field_ = Field::None;
    std::string key_;
    std::set<Field> seen_;
};

// Absent or only white space, e.g. "  \n", counts as blank.
bool is_blank(const std::optional<std::string>& text) {
    // Stops at the first character that is not white space: no copy of a long text.
    return !text || unicode_space_prefix_bytes(*text) == text->size();
}

}  // namespace

// A false result from sax_parse means a callback failed or the text broke off; the reader's first
// message explains it, with a generic text when none was set.
tl::expected<std::vector<LrcHit>, std::string> read_lrc_hits(std::string_view body) {
    HitsReader reader;
    try {
        if (json::sax_parse(body, &reader)) return std::move(reader.hits);
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    return tl::unexpected(reader.error.empty() ? std::string("unreadable answer") : reader.error);
}

tl::expected<std::vector<LrcHit>, std::string> search_lyrics(const std::string& text,
                                                             std::chrono::milliseconds timeout) {
    std::string base = env_or("TUNEVOX_LYRICS_URL", "https://lrclib.net");
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest request;
    request.url = base + "/api/search?q=" + url_encode_query_value(text);
    request.user_agent = TUNEVOX_USER_AGENT;
    request.timeout = timeout;
    auto response = http_get(request);
    if (!response) return tl::unexpected("가사 검색 실패: " + response.error());
    auto hits = read_lrc_hits(response->body);
    if (!hits) return tl::unexpected("가사 응답을 읽지 못했어요: " + hits.error());
    return hits;
}

// Among hits with non-blank synced lyrics and a duration, the one closest to the song's length
// within 15 s wins; the strict < keeps the earlier on a tie. Example: length 200 with durations
// 190, 212 and 216 picks 190 (10 s); 216 (16 s) is never eligible.
std::optional<std::size_t> pick_synced_hit(const std::vector<LrcHit>& hits, double length_s) {
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const LrcHit& hit = hits[i];
        if (is_blank(hit.synced_lyrics) || !hit.duration) continue;
        double distance = std::fabs(*hit.duration - length_s);
        if (!(distance <= 15.0)) continue;  // also rejects NaN
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Synced text is preferred; parse_lyrics itself falls back to plain lines when that text holds no
// valid time tag.
std::optional<Lyrics> lyrics_from_hit(const LrcHit& hit) {
    if (!is_blank(hit.synced_lyrics)) return parse_lyrics(*hit.synced_lyrics);
    if (!is_blank(hit.plain_lyrics)) return plain_lyrics(*hit.plain_lyrics);
    return std::nullopt;
}
