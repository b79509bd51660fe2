#pragma once
// Songs with sung notes in the UltraStar text format: a header of "#KEY:value" lines (title,
// artist, audio file, tempo, gap, encoding) and one line per note (beat, length, pitch, syllable),
// with line breaks and duet parts. The reader turns one into synced lyrics whose words are the
// syllables, and the notes to sing. Pure functions; they run on job threads.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lyrics/lyrics.h"

struct UltraStarSong {
    std::string title;
    std::string artist;
    // The audio file's name as the header gives it (#AUDIO, else #MP3), relative to the song file.
    std::string audio_file;
    // Synced lines (one per line break) with a word per syllable, and every part's notes.
    Lyrics lyrics;
};

// Whether text (or raw file bytes: the header is ASCII) is a song of this format: a "#BPM:" header
// line before the first note line, and at least one note line.
bool looks_like_ultrastar(std::string_view text);

// File bytes to text: the encoding the header names (#ENCODING: UTF8, CP1252, CP1250, …), else
// UTF-8 when the bytes are valid UTF-8, else the Korean code page when the bytes read as it without
// a fault and hold Hangul, else Windows-1252, the code page such files were written in.
std::string decode_ultrastar_bytes(std::string_view bytes);

// The song in text; an error (the reason, in Korean) when the tempo is missing or not positive.
// Notes beyond the text's first MAX_LYRIC_LINES lines or MAX_SUNG_NOTES notes are dropped.
tl::expected<UltraStarSong, std::string> parse_ultrastar(std::string_view text);

inline constexpr std::size_t MAX_SUNG_NOTES = 20000;

// Reads a song file (a regular file only, at most MAX_LYRICS_FILE_BYTES). Error:
// "가사 파일을 열 수 없어요: " and the reason.
tl::expected<UltraStarSong, std::string> read_ultrastar_file(const std::filesystem::path& path);

// The song's audio file: the header's name taken in the song file's own folder. A name that leaves
// the folder (an absolute path or "..") or that is not a regular file there gives an error:
// "곡 파일의 음악을 찾을 수 없어요: " and the name.
tl::expected<std::filesystem::path, std::string> ultrastar_audio_path(const std::filesystem::path& song_file,
                                                                      const UltraStarSong& song);
