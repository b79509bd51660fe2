// The UltraStar song reader: header, notes, line breaks, duet parts, relative beats, code pages.

#include "lyrics/ultrastar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <unicode/ucnv.h>

#include "base/utf8.h"
#include "platform/regular_file.h"

namespace {

// These are the five markers that parse_ultrastar maps to NoteKind: normal, golden, freestyle, rap
// and golden rap.
bool is_note_type(char c) {
    return c == ':' || c == '*' || c == 'F' || c == 'R' || c == 'G';
}

// "#KEY:value" with the key in capitals; nothing for any other line.
std::optional<std::pair<std::string, std::string_view>> header_field(std::string_view line) {
    if (line.empty() || line[0] != '#') return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string key;
    // Only ASCII a–z are upper-cased, by subtracting 32, so "#bpm:" and "#BPM:" match; other
    // bytes, UTF-8 included, are kept. "#:x" gives an empty key.
    for (char c : line.substr(1, colon - 1))
        key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    std::string_view value = line.substr(colon + 1);
    // The value is a view into line, so it is only valid while the text it came from lives.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::make_pair(std::move(key), value);
}

// A decimal number with "." or "," as the fraction point ("300,5"), nothing else around it.
std::optional<double> parse_decimal_comma(std::string_view field) {
    std::string text(field);
    // Commas become points before from_chars, so "300,5" reads as 300.5. Leading spaces or
    // trailing text make the field unreadable, and isfinite rejects "inf" and "nan".
    std::replace(text.begin(), text.end(), ',', '.');
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Reads a whole number after spaces; moves the view past it.
std::optional<long long> read_integer(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // On failure the skipped spaces stay consumed but the view is otherwise unmoved. Failure means
    // no digits, or a value too big for long long.
    if (error != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return value;
}

std::string without_line_end(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::string convert_code_page(std::string_view bytes, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    // The first call has no buffer and only measures, with ICU reporting the size as
    // U_BUFFER_OVERFLOW_ERROR. Any other failure falls back to utf8_lossy.
    const int32_t needed =
        ucnv_convert("UTF-8", name, nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8_lossy(bytes);
    // The buffer holds exactly the needed bytes with no room for a terminator, which ICU reports
    // as a warning, not a failure.
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert("UTF-8", name, out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()),
                 &status);
    if (U_FAILURE(status)) return utf8_lossy(bytes);
    return out;
}

bool holds_hangul(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        // This range is the precomposed Hangul syllable block; lone jamo do not count.
        if (c >= 0xAC00 && c <= 0xD7A3) return true;
    }
    return false;
}

// One line of the lyrics being built from the notes of one part.
struct LineBuilder {
    LyricLine line;
    // This is set by a line's first shown syllable. finish_line ignores a builder that never
    // started, so repeated breaks add no empty lines.
    bool started = false;
};

void finish_line(LineBuilder& builder, std::vector<LyricLine>& lines) {
    if (!builder.started) return;
    LyricLine& line = builder.line;
    // Trim as every lyric line is trimmed, keeping each syllable on its own bytes.
    const std::size_t lead = unicode_space_prefix_bytes(line.text);
    std::string trimmed = trim_unicode_space(line.text);
    if (trimmed.size() > MAX_LYRIC_LINE_BYTES) {
        std::size_t cut = MAX_LYRIC_LINE_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
        trimmed.resize(cut);
    }
    std::vector<LyricWord> words;
    for (LyricWord word : line.words) {
        // A syllable lying wholly in trimmed space or past the cut ends up empty.
        word.text_begin = std::min(word.text_begin < lead ? 0 : word.text_begin - lead, trimmed.size());
        word.text_end = std::min(word.text_end < lead ? 0 : word.text_end - lead, trimmed.size());
        // An empty word gives its end time to the word before it, or is lost if no word precedes
        // it.
        if (word.text_end > word.text_begin) {
            words.push_back(word);
        } else if (!words.empty()) {
            words.back().end = std::max(words.back().end, word.end);  // a held syllable ("~")
        }
    }
    // The words cover the text without gaps: trimmed spaces at a word's edge belong to a neighbour.
    if (!words.empty()) {
        // Example: in " ab cd" the words at [1,3) and [4,6) shift by the lead of 1 to [0,2) and
        // [3,5). The second word then starts at 2, taking the space between them.
        words.front().text_begin = 0;
        for (std::size_t i = 1; i < words.size(); ++i) words[i].text_begin = words[i - 1].text_end;
        words.back().text_end = trimmed.size();
    }
    line.text = std::move(trimmed);
    line.words = std::move(words);
    // Lines past MAX_LYRIC_LINES are dropped quietly. The builder is reset either way, so the next
    // syllable starts a fresh line.
    if (lines.size() < MAX_LYRIC_LINES) lines.push_back(std::move(line));
    builder = LineBuilder{};
}

}  // namespace

bool looks_like_ultrastar(std::string_view text) {
    bool tempo = false;
    std::size_t looked = 0;
    for (std::string_view line :
         split_text_lines(text.substr(0, std::min<std::size_t>(text.size(), 64 * 1024)))) {
        // Only the first 64 KiB and 400 lines are examined. The answer is fixed at the first note
        // line, so a #BPM after it is not seen.
        if (++looked > 400) break;
        if (std::optional<std::pair<std::string, std::string_view>> field = header_field(line)) {
            tempo |= field->first == "BPM";
            continue;
        }
        if (line.size() >= 2 && is_note_type(line[0]) && line[1] == ' ') return tempo;
    }
    return false;
}

std::string decode_ultrastar_bytes(std::string_view bytes) {
    static constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
    // A UTF-8 byte order mark is dropped so that the first header line starts with '#'.
    if (bytes.substr(0, 3) == UTF8_BOM) bytes.remove_prefix(3);
    std::string encoding;
    for (std::string_view line :
         split_text_lines(bytes.substr(0, std::min<std::size_t>(bytes.size(), 64 * 1024)))) {
        std::optional<std::pair<std::string, std::string_view>> field = header_field(line);
        if (!field) {
            // The header ends at the first line that is neither empty nor starts with '#'. Among
            // header lines, the last #ENCODING wins.
            if (!line.empty() && line[0] != '#') break;
            continue;
        }
        if (field->first == "ENCODING") encoding = ascii_lower(field->second);
    }
    // Dashes are removed, so "UTF-8" becomes "utf8". Likewise "CP1250" becomes "cp1250", which is
    // converted as "windows-1250".
    encoding.erase(std::remove(encoding.begin(), encoding.end(), '-'), encoding.end());
    if (encoding == "utf8") return utf8_lossy(bytes);
    if (encoding.size() == 6 && encoding.rfind("cp125", 0) == 0)
        return convert_code_page(bytes, ("windows-" + encoding.substr(2)).c_str());
    if (encoding.rfind("windows125", 0) == 0 || encoding.rfind("iso8859", 0) == 0)
        return convert_code_page(bytes, encoding.c_str());
    // With no #ENCODING, or an unlisted one, the bytes are tried in turn. First as UTF-8, then
    // through decode_lyrics_bytes, kept only if its output lacks the searched byte sequence and
    // holds Hangul. Windows-1252 comes last.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string korean = decode_lyrics_bytes(bytes);
    if (korean.find("\xEF\xBF\xBD") == std::string::npos && holds_hangul(korean)) return korean;
    return convert_code_page(bytes, "windows-1252");
}

tl::expected<UltraStarSong, std::string> parse_ultrastar(std::string_view text) {
    UltraStarSong song;
    std::optional<double> bpm;
    double gap_ms = 0.0;
    bool relative = false;
    std::string mp3;
    std::string audio;

    // body stops at the first line after the header, which is found by the same rule as in
    // decode_ultrastar_bytes.
    std::vector<std::string_view> lines =
        split_text_lines(text.substr(0, std::min(text.size(), MAX_LYRICS_TEXT_BYTES)));
    std::size_t body = 0;
    for (; body < lines.size(); ++body) {
        std::optional<std::pair<std::string, std::string_view>> field = header_field(lines[body]);
        if (!field) {
            if (!lines[body].empty() && lines[body][0] != '#') break;
            continue;
        }
        const std::string_view value = field->second;
        if (field->first == "TITLE") song.title = utf8_lossy(value);
        if (field->first == "ARTIST") song.artist = utf8_lossy(value);
        if (field->first == "MP3") mp3 = utf8_lossy(value);
        if (field->first == "AUDIO") audio = utf8_lossy(value);
        // A repeated key overwrites the earlier one. An unreadable #BPM leaves no tempo, and an
        // unreadable #GAP counts as 0 ms.
        if (field->first == "BPM") bpm = parse_decimal_comma(value);
        if (field->first == "GAP") gap_ms = parse_decimal_comma(value).value_or(0.0);
        // Only "yes", in any case, turns on relative beats.
        if (field->first == "RELATIVE") relative = ascii_lower(value) == "yes";
    }
    if (!bpm || !(*bpm > 0.0)) return tl::unexpected(std::string("노래의 빠르기(#BPM)를 읽을 수 없어요"));
    song.audio_file = !audio.empty() ? audio : mp3;

    // Beats are quarter notes of the header's tempo, counted from the gap.
    const double seconds_per_beat = 60.0 / (*bpm * 4.0);
    // Example: #BPM:300 with #GAP:1000 gives 60/(300×4) = 0.05 s per beat, so beat 20 falls at 1.0
    // + 1.0 = 2.0 s.
    auto seconds_at = [&](long long beat) {
        return gap_ms / 1000.0 + static_cast<double>(beat) * seconds_per_beat;
    };

    std::vector<LyricLine>& out_lines = song.lyrics.lines;
    std::vector<SungNote>& notes = song.lyrics.notes;
    LineBuilder current;
    // player is 2 only after a "P2" line. duet records that any P line was seen.
    int player = 1;
    bool duet = false;
    long long line_offset = 0;  // relative beats: where the current line's beats start
    for (std::size_t i = body; i < lines.size(); ++i) {
        const std::string line = without_line_end(lines[i]);
        if (line.empty()) continue;
        const char type = line[0];
        // An 'E' line ends the song; anything after it is ignored.
        if (type == 'E') break;
        if (type == 'P') {
            std::string_view rest = std::string_view(line).substr(1);
            std::optional<long long> number = read_integer(rest);
            finish_line(current, out_lines);
            duet = true;
            // Any number but 2, or none, selects part 1. A part change closes the open line and
            // restarts relative counting.
            player = number && *number == 2 ? 2 : 1;
            line_offset = 0;
            continue;
        }
        if (type == '-') {
            std::string_view rest = std::string_view(line).substr(1);
            std::optional<long long> first = read_integer(rest);
            std::optional<long long> second = read_integer(rest);
            // In a duet only part 1's breaks close a line, since only its syllables are shown.
            if (player == 1 || !duet) finish_line(current, out_lines);
            // Relative beats: the line origin moves by the second number when present, else by the
            // first. Example: offset 0 and "- 40 48" give 48, so a following note at beat 4 lands
            // on beat 52.
            if (relative && first) line_offset += second ? *second : *first;
            continue;
        }
        if (!is_note_type(type)) continue;
        std::string_view rest = std::string_view(line).substr(1);
        std::optional<long long> start = read_integer(rest);
        std::optional<long long> length = read_integer(rest);
        std::optional<long long> pitch = read_integer(rest);
        // A malformed note line is skipped whole: a missing number, a negative length, or a pitch
        // beyond ±200.
        if (!start || !length || !pitch || *length < 0 || std::llabs(*pitch) > 200) continue;
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);  // the one separating space
        const double start_s = seconds_at(line_offset + *start);
        const double end_s = seconds_at(line_offset + *start + *length);
        // A tiny tempo or a huge beat can make a time infinite, and such a note is dropped from
        // both notes and lyrics.
        if (!std::isfinite(start_s) || !std::isfinite(end_s)) continue;
        NoteKind kind = NoteKind::normal;
        if (type == '*') kind = NoteKind::golden;
        if (type == 'F') kind = NoteKind::freestyle;
        if (type == 'R') kind = NoteKind::rap;
        if (type == 'G') kind = NoteKind::golden_rap;
        if (notes.size() < MAX_SUNG_NOTES)
            notes.push_back({start_s, end_s, 60 + static_cast<int>(*pitch), kind, player});
        if (duet && player != 1) continue;  // the first singer's part is the one shown

        std::string syllable = utf8_lossy(rest);
        // A syllable that was only "~" becomes empty here, and finish_line then folds its time
        // into the previous word.
        syllable.erase(std::remove(syllable.begin(), syllable.end(), '~'), syllable.end());
        if (!current.started) {
            current.started = true;
            current.line.time = start_s;
        }
        // The word spans the bytes just appended. These offsets refer to untrimmed text until
        // finish_line shifts them.
        const std::size_t begin = current.line.text.size();
        current.line.text += syllable;
        current.line.words.push_back({start_s, std::max(end_s, start_s), begin, current.line.text.size()});
    }
    // The last line is closed here because a file may end without a break or an 'E'.
    finish_line(current, out_lines);

    // Duet parts and relative beats can leave lines and notes out of time order. Stable sorts keep
    // file order among equal times.
    std::stable_sort(out_lines.begin(), out_lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
    std::stable_sort(notes.begin(), notes.end(),
                     [](const SungNote& a, const SungNote& b) { return a.start_s < b.start_s; });
    song.lyrics.synced = !out_lines.empty();
    return song;
}

tl::expected<UltraStarSong, std::string> read_ultrastar_file(const std::filesystem::path& path) {
    const std::string PREFIX = "가사 파일을 열 수 없어요: ";
    // A failure to read or to parse gets the same prefix.
    auto head = read_regular_file(path, MAX_LYRICS_FILE_BYTES);
    if (!head) return tl::unexpected(PREFIX + head.error());
    auto song = parse_ultrastar(decode_ultrastar_bytes(head->bytes));
    if (!song) return tl::unexpected(PREFIX + song.error());
    return song;
}

tl::expected<std::filesystem::path, std::string> ultrastar_audio_path(const std::filesystem::path& song_file,
                                                                      const UltraStarSong& song) {
    const std::string failure = "곡 파일의 음악을 찾을 수 없어요: " + song.audio_file;
    // The name is built from UTF-8 through u8string rather than the native narrow encoding.
    const std::filesystem::path name =
        std::filesystem::path(std::u8string(song.audio_file.begin(), song.audio_file.end()));
    // Rejecting empty, absolute and rooted names, and any ".." part below, keeps the joined path
    // textually under the song's folder.
    if (song.audio_file.empty() || name.is_absolute() || name.has_root_path()) return tl::unexpected(failure);
    for (const std::filesystem::path& part : name)
        if (part == "..") return tl::unexpected(failure);
    std::filesystem::path audio = song_file.parent_path() / name;
    std::error_code ec;
    // The error_code overload reports a failure as false instead of throwing.
    if (!std::filesystem::is_regular_file(audio, ec)) return tl::unexpected(failure);
    return audio;
}
