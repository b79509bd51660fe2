#include "library/media_tags.h"

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "base/utf8.h"

namespace {

// The header probe's bounds: the demuxer looks at no more than this many bytes to recognise the
// format and no stream information is gathered from packets, so a file of any length costs one
// header read. Tags live in the header (ID3v2, MP4 "moov", FLAC and Vorbis comments, Matroska's
// "Tags" element ahead of the clusters in the files players write).
constexpr const char* PROBE_BYTES = "1048576";
constexpr const char* ANALYZE_DURATION_US = "0";

// FFmpeg prints to stderr by default; a folder full of odd files would fill the terminal. The level
// is process-wide and set once, by whichever thread reads first.
void silence_ffmpeg_log() {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

std::string tag(const AVDictionary* dict, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    if (!e || !e->value) return {};
    return trim_unicode_space(utf8_lossy(e->value));
}

// The tag from the container, else from the first stream that states it (Ogg keeps its comments
// on the stream).
std::string find_tag(const AVFormatContext* f, const char* key) {
    std::string value = tag(f->metadata, key);
    for (unsigned i = 0; value.empty() && i < f->nb_streams; ++i) value = tag(f->streams[i]->metadata, key);
    return value;
}

}  // namespace

MediaTags read_media_tags(const std::filesystem::path& path) {
    // "file:" keeps a name with a colon from being taken for another protocol, and the whitelist
    // keeps a playlist-like format from opening anything but local files.
    silence_ffmpeg_log();
    const std::string url = "file:" + path.native();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "probesize", PROBE_BYTES, 0);
    av_dict_set(&options, "analyzeduration", ANALYZE_DURATION_US, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const int err = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) return {};
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    MediaTags tags;
    tags.title = find_tag(format.get(), "title");
    tags.artist = find_tag(format.get(), "artist");
    if (tags.artist.empty()) tags.artist = find_tag(format.get(), "album_artist");
    return tags;
}
