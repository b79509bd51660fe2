// Reading a lyrics file chosen, dropped or found beside a song; runs on a job thread.

#include "lyrics/lyrics.h"
#include "lyrics/ultrastar.h"
#include "platform/regular_file.h"

tl::expected<Lyrics, std::string> read_lyrics_file(const std::filesystem::path& path) {
    const std::string PREFIX = "가사 파일을 열 수 없어요: ";
    auto head = read_regular_file(path, MAX_LYRICS_FILE_BYTES);
    if (!head) return tl::unexpected(PREFIX + head.error());
    std::string_view bytes = head->bytes;
    // A song file with sung notes brings its lyrics, word times and notes.
    if (looks_like_ultrastar(bytes)) {
        auto song = parse_ultrastar(decode_ultrastar_bytes(bytes));
        if (!song) return tl::unexpected(PREFIX + song.error());
        return std::move(song->lyrics);
    }
    // A file cut short ends after its last line break, so no character is cut in two (a line-feed
    // byte never sits inside a multi-byte UTF-8 or EUC-KR character); the parser drops the rest.
    if (head->truncated) {
        const std::size_t newline = bytes.rfind('\n');
        if (newline != std::string_view::npos) bytes = bytes.substr(0, newline + 1);
    }
    return parse_lyrics(decode_lyrics_bytes(bytes));
}
