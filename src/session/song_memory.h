#pragma once
// The per-song memory (이 곡 기억하기): for each song the key, tempo, speed, vocal reduction, lyrics
// offset and the lyrics hit the user picked, kept in "songs.json" in the config folder. A local
// file is known by its path, size and modification time (so an edited file starts fresh), a video
// by its id. UI thread for the model; the JSON functions run on any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "lyrics/lyrics_search.h"
#include "session/strict_json.h"

inline constexpr const char* SONGS_FILE_NAME = "songs.json";

struct SongSettings {
    float key = 0.0f;    // semitones
    float tempo = 1.0f;  // 1 = as recorded
    float speed = 1.0f;
    float vocal_reduction = 0.0f;      // 0..1 ("목소리 줄이기": a song with the singer on it)
    float lyrics_offset = 0.0f;        // seconds
    std::optional<LrcHit> lyrics_hit;  // the hit the user picked from the list
    std::optional<int> best_score;     // 0 … 100, the best "점수" sung to the song's notes

    // Nothing worth keeping: every value at its built-in default, no hit picked and no score.
    bool is_default() const;
    bool operator==(const SongSettings& other) const;
};

// "file <size> <mtime ns> <absolute path>"; nothing when the file cannot be examined.
std::optional<std::string> song_key_for_file(const std::filesystem::path& path);
// "youtube <id>".
std::string song_key_for_video(const std::string& video_id);

// What was restored, for the small note: "키 +2 · 템포 90% · 싱크 +0.5초 · 고른 가사" (only what
// differs from the defaults).
std::string song_settings_note(const SongSettings& settings);

class SongMemory {
  public:
    // The most recently used songs are kept; older ones are forgotten beyond this many.
    static constexpr std::size_t MAX_SONGS = 1000;

    std::optional<SongSettings> find(const std::string& song_key) const;
    // Keeps the settings as the song's newest; default settings forget the song instead.
    void remember(const std::string& song_key, const SongSettings& settings);
    void forget(const std::string& song_key);
    std::size_t size() const { return songs_.size(); }

    std::string to_json() const;
    // Every song that reads: a song without its "song" text is skipped, a field of the wrong type
    // keeps its default; both are counted in skipped. Error: the document is not a JSON object
    // with a "songs" list.
    static tl::expected<SongMemory, std::string> from_json(std::string_view text, Skipped& skipped);

  private:
    std::vector<std::pair<std::string, SongSettings>> songs_;  // oldest first
};
