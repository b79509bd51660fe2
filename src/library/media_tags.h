#pragma once
// The title and artist a media file's container states, read with FFmpeg's demuxer alone: only the
// header is probed (bounded), no packet is decoded. Any thread; each call opens the file itself.

#include <filesystem>
#include <string>

struct MediaTags {
    std::string title;   // empty when the file states none
    std::string artist;  // the "artist" tag, else "album_artist"; empty when none
};

// The tags of the file at path; empty tags when it cannot be opened or is no media file. Tag text
// that is not UTF-8 is replaced character by character, so the result is always valid UTF-8.
MediaTags read_media_tags(const std::filesystem::path& path);
