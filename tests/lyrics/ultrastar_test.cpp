// The UltraStar song reader on small songs worked out by hand: at 150 BPM a beat is 0.1 s.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyrics/ultrastar.h"

namespace {

// Cuts the word's text out of its line by byte offsets [text_begin, text_end), so a Hangul
// syllable such as "랑" spans three UTF-8 bytes.
std::string word_text(const LyricLine& line, const LyricWord& word) {
    return line.text.substr(word.text_begin, word.text_end - word.text_begin);
}

// Beat arithmetic gives sums such as 0.1 × 3 that are off by a unit in the last place.
constexpr double TOLERANCE_S = 1e-9;

}  // namespace

TEST(UltraStar, notes_become_lines_of_timed_syllables) {
    // GAP is in milliseconds, so the song starts at 1.0 s. A beat is 15 ÷ BPM s (0.1 s here), and
    // note times count from the gap. Each note line holds a type mark, start beat, length in
    // beats, pitch and syllable. "E" ends the song, so the last line is never read.
    const std::string song =
        "#TITLE:아리랑\n#ARTIST:민요\n#MP3:arirang.mp3\n#BPM:150\n#GAP:1000\n"
        ": 0 2 0 아\n"
        ": 2 2 2 리\n"
        "* 4 4 4 랑 \n"
        "- 10\n"
        "F 12 2 0 hey\n"
        ": 14 3 -3  you\n"
        ": 17 2 -3 ~\n"
        "E\n"
        ": 99 1 0 ignored after the end\n";
    auto parsed = parse_ultrastar(song);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->title, "아리랑");
    EXPECT_EQ(parsed->artist, "민요");
    EXPECT_EQ(parsed->audio_file, "arirang.mp3");
    const Lyrics& lyrics = parsed->lyrics;
    // Notes with beat times make the lyrics synced, unlike plain text.
    ASSERT_TRUE(lyrics.synced);
    // The "- 10" break splits the notes into two lines.
    ASSERT_EQ(lyrics.lines.size(), 2u);

    const LyricLine& first = lyrics.lines[0];
    // The expected text shows the trailing space after "랑" left out of the line.
    EXPECT_EQ(first.text, "아리랑");
    EXPECT_NEAR(first.time, 1.0, TOLERANCE_S);
    ASSERT_EQ(first.words.size(), 3u);
    EXPECT_EQ(word_text(first, first.words[2]), "랑");
    // "리" starts at beat 2: 1.0 + 2 × 0.1 = 1.2 s.
    EXPECT_NEAR(first.words[1].time, 1.2, TOLERANCE_S);
    // "랑" starts at beat 4 and lasts 4 beats, so it ends at beat 8: 1.0 + 0.8 = 1.8 s.
    EXPECT_NEAR(first.words[2].end, 1.8, TOLERANCE_S);

    // The leading space of " you" separates the words; the held "~" note lengthens "you".
    const LyricLine& second = lyrics.lines[1];
    EXPECT_EQ(second.text, "hey you");
    ASSERT_EQ(second.words.size(), 2u);
    EXPECT_EQ(word_text(second, second.words[1]), " you");
    // The "~" note runs from beat 17 for 2 beats, so "you" ends at beat 19.
    EXPECT_NEAR(second.words[1].end, 1.0 + 19 * 0.1, TOLERANCE_S);

    // Six notes are kept: three in the first line plus "hey", "you" and "~". The note after "E" is
    // dropped.
    ASSERT_EQ(lyrics.notes.size(), 6u);
    // Pitch 0 maps to 60, so pitch −3 on notes[4] maps to 57.
    EXPECT_EQ(lyrics.notes[0].pitch, 60);
    // "*" marks a golden note and "F" a freestyle one.
    EXPECT_EQ(lyrics.notes[2].kind, NoteKind::golden);
    EXPECT_EQ(lyrics.notes[3].kind, NoteKind::freestyle);
    EXPECT_EQ(lyrics.notes[4].pitch, 57);
    // Beat 14 for 3 beats: 1.0 + 1.4 = 2.4 s to 1.0 + 1.7 = 2.7 s.
    EXPECT_NEAR(lyrics.notes[4].start_s, 2.4, TOLERANCE_S);
    EXPECT_NEAR(lyrics.notes[4].end_s, 2.7, TOLERANCE_S);
}

TEST(UltraStar, header_variants_and_faults) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
        double first_note_s;
        int notes;
    };
    // The first case uses a 0.05 s beat at 300 BPM, so beat 4 gives 0.2 s plus a 500.5 ms gap. The
    // broken-lines case skips a non-numeric start, a line missing fields and a negative length,
    // leaving "b" at beat 5 = 0.5 s. A song without a tempo, or with a zero tempo, must be
    // refused.
    const std::vector<Case> cases = {
        {"comma decimal tempo and gap", "#BPM:300,0\n#GAP:500,5\n: 4 1 0 a\n", true, 0.5005 + 0.2, 1},
        {"lower-case keys, CRLF lines", "#bpm:150\r\n#gap:0\r\n: 10 1 0 a\r\nE\r\n", true, 1.0, 1},
        {"no tempo", "#TITLE:x\n: 0 1 0 a\n", false, 0, 0},
        {"zero tempo", "#BPM:0\n: 0 1 0 a\n", false, 0, 0},
        {"broken note lines are skipped", "#BPM:150\n: x 1 0 a\n: 5\n: 5 -1 0 a\n: 5 1 0 b\n", true, 0.5, 1},
        {"relative beats count from each line break",
         "#BPM:150\n#RELATIVE:yes\n: 0 1 0 a\n- 2 10\n: 0 1 0 b\n", true, 0.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_ultrastar(c.text);
        // Unreadable cases are only checked for failure, so the loop skips to the next case.
        ASSERT_EQ(parsed.has_value(), c.readable);
        if (!c.readable) continue;
        ASSERT_EQ(parsed->lyrics.notes.size(), static_cast<std::size_t>(c.notes));
        EXPECT_NEAR(parsed->lyrics.notes.front().start_s, c.first_note_s, TOLERANCE_S);
    }
    // The last case is the relative one. The second number of "- 2 10" shifts later beats by 10,
    // so "b" at relative beat 0 lands at beat 10 = 1.0 s and opens a second line.
    auto relative = parse_ultrastar(cases.back().text);
    EXPECT_NEAR(relative->lyrics.notes[1].start_s, 1.0, TOLERANCE_S);
    EXPECT_EQ(relative->lyrics.lines.size(), 2u);
}

TEST(UltraStar, a_duet_shows_the_first_part_and_keeps_both_parts_notes) {
    // Part 1 sings at beats 0 and 5, and part 2 at beat 1 with pitch 7.
    const std::string song = "#BPM:150\nP1\n: 0 2 0 one\n- 4\n: 5 2 0 more\nP2\n: 1 2 7 two\nE\n";
    auto parsed = parse_ultrastar(song);
    ASSERT_TRUE(parsed);
    // Only part 1's two lines ("one", "more") are shown.
    ASSERT_EQ(parsed->lyrics.lines.size(), 2u);
    EXPECT_EQ(parsed->lyrics.lines[0].text, "one");
    ASSERT_EQ(parsed->lyrics.notes.size(), 3u);
    EXPECT_EQ(parsed->lyrics.notes[1].player, 2);  // by start: 0, 0.1 (the second part), 0.5
    EXPECT_EQ(parsed->lyrics.notes[1].pitch, 67);
}

TEST(UltraStar, is_told_apart_from_lrc_and_plain_text) {
    // A song is recognised only when a tempo header comes before the first note line and at least
    // one note line exists. A file that opens with an LRC time tag is refused.
    EXPECT_TRUE(looks_like_ultrastar("#TITLE:x\n#BPM:120\n: 0 1 0 a\n"));
    EXPECT_FALSE(looks_like_ultrastar("[00:01.00]#BPM:120\n"));
    EXPECT_FALSE(looks_like_ultrastar("#BPM:120\nno notes at all\n"));
    EXPECT_FALSE(looks_like_ultrastar(": 0 1 0 a note before any tempo\n#BPM:120\n"));
}

TEST(UltraStar, decodes_the_code_pages_such_files_come_in) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string title;
    };
    // Without a byte-order mark or an #ENCODING header, the bytes are read as Windows-1252. The
    // last case expects bytes that are not valid UTF-8 to be read in a Korean code page.
    const std::vector<Case> cases = {
        {"UTF-8 with byte-order mark", "\xEF\xBB\xBF#TITLE:Caf\xC3\xA9\n", "Café"},
        {"Windows-1252 named", "#ENCODING:CP1252\n#TITLE:Caf\xE9\n", "Café"},
        {"Windows-1250 named", "#ENCODING:CP1250\n#TITLE:\xB9\n", "ą"},
        {"Windows-1252 by default", "#TITLE:Caf\xE9\n", "Café"},
        {"Korean code page", "#TITLE:\xBE\xC6\xB8\xAE\xB6\xFB\n", "아리랑"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tempo and one note are appended because a song without a tempo is refused.
        auto parsed = parse_ultrastar(decode_ultrastar_bytes(c.bytes + "#BPM:100\n: 0 1 0 a\n"));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->title, c.title);
    }
}

TEST(UltraStar, the_audio_file_is_taken_only_from_the_song_files_folder) {
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "ultrastar_audio";
    std::filesystem::create_directories(folder / "sub");
    // Each temporary ofstream writes its byte and closes at the end of the statement.
    std::ofstream(folder / "song.mp3") << "x";
    std::ofstream(folder / "sub" / "inner.ogg") << "x";
    const std::filesystem::path song_file = folder / "song.txt";
    struct Case {
        std::string name;
        bool found;
    };
    // Paths that resolve inside the song's folder are found, subfolders included. Any path with a
    // ".." part is refused, even "sub/../song.mp3", which would resolve back inside. Absolute and
    // empty names are refused too.
    const std::vector<Case> cases = {{"song.mp3", true},        {"sub/inner.ogg", true},
                                     {"missing.mp3", false},    {"../song.mp3", false},
                                     {"/etc/passwd", false},    {"", false},
                                     {"sub/../song.mp3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UltraStarSong song;
        song.audio_file = c.name;
        auto audio = ultrastar_audio_path(song_file, song);
        EXPECT_EQ(audio.has_value(), c.found);
        if (!audio) {
            // The error is a fixed prefix followed by the name exactly as written in the song.
            EXPECT_EQ(audio.error(), "곡 파일의 음악을 찾을 수 없어요: " + c.name);
        }
    }
}
