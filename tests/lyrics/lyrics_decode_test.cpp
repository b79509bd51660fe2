// Lyrics file decoding: every supported encoding of one Korean text, and malformed bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "lyrics/lyrics.h"
#include "support/wav_writer.h"

using test_support::TempDir;

namespace {

// Hangul from the common KS X 1001 set and from the extended code page 949 rows (똠, 뷁), plus
// a symbol and ASCII.
const std::string KOREAN = "[00:01.00]가사 첫 줄 ①\n[00:02.50]똠방각하 뷁!\n";

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text converted by the iconv program, so the fixture does not come from our own code.
std::string iconv_bytes(const TempDir& dir, const std::string& utf8, const char* encoding) {
    {
        std::ofstream out(dir / "in.txt", std::ios::binary);
        out << utf8;
    }
    std::string command = "iconv -f UTF-8 -t " + std::string(encoding) + " '" + (dir / "in.txt").string() +
                          "' > '" + (dir / "out.bin").string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return read_bytes(dir / "out.bin");
}

}  // namespace

TEST(LyricsDecode, every_encoding_gives_the_same_text) {
    TempDir dir;
    const std::string cp949 = iconv_bytes(dir, KOREAN, "CP949");
    const std::string utf16le = iconv_bytes(dir, KOREAN, "UTF-16LE");
    const std::string utf16be = iconv_bytes(dir, KOREAN, "UTF-16BE");
    ASSERT_FALSE(cp949.empty());
    ASSERT_FALSE(utf16le.empty());
    ASSERT_NE(cp949, KOREAN);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8", KOREAN},
        {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + KOREAN},
        {"UTF-16LE with byte-order mark", "\xFF\xFE" + utf16le},
        {"UTF-16BE with byte-order mark", "\xFE\xFF" + utf16be},
        {"code page 949", cp949},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_lyrics_bytes(c.bytes), KOREAN);
    }

    std::ofstream(dir / "song.lrc", std::ios::binary) << cp949;
    auto lyrics = read_lyrics_file(dir / "song.lrc");
    ASSERT_TRUE(lyrics.has_value()) << lyrics.error();
    EXPECT_TRUE(lyrics->synced);
    ASSERT_EQ(lyrics->lines.size(), 2u);
    EXPECT_EQ(lyrics->lines[1].text, "똠방각하 뷁!");
}

TEST(LyricsDecode, malformed_bytes_become_replacement_characters) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"byte 0x80 in EUC-KR",
         "a\x80"
         "b",
         "a\uFFFDb"},
        {"EUC-KR pair", "\xB0\xA1", "가"},
        {"byte-order mark before EUC-KR", "\xEF\xBB\xBF\xB0\xA1", "가"},
        {"EUC-KR lead at the end", "a\xB0", "a\uFFFD"},
        {"EUC-KR lead before ASCII keeps the ASCII", "\xB0 x", "\uFFFD x"},
        {"unmapped EUC-KR pair (user-defined row)", "\xFE\xA1z", "\uFFFDz"},
        {"UTF-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\U0001F600"},
        {"UTF-16 lone lead surrogate at the end",
         std::string("\xFF\xFE"
                     "A\0\x00\xD8",
                     6),
         "A\uFFFD"},
        {"UTF-16 lone trail surrogate", std::string("\xFE\xFF\0A\xDC\x00\0B", 8), "A\uFFFDB"},
        {"UTF-16 odd byte count",
         std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "A\uFFFD"},
        {"second UTF-8 byte-order mark, then bad UTF-8",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "a\xC3",
         "a\uFFFD"},
        {"truncated UTF-8 after two marks",
         "\xEF\xBB\xBF\xEF\xBB\xBF\xE2\x82"
         "x",
         "\uFFFDx"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_lyrics_bytes(c.bytes), c.text);
    }
}

TEST(LyricsDecode, unreadable_files_report_the_system_error) {
    TempDir dir;
    auto missing = read_lyrics_file(dir / "missing.lrc");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "가사 파일을 열 수 없어요: No such file or directory");

    auto folder = read_lyrics_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "가사 파일을 열 수 없어요: Is a directory");

    std::ofstream(dir / "empty.lrc").close();
    auto empty = read_lyrics_file(dir / "empty.lrc");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->synced);
    EXPECT_TRUE(empty->lines.empty());
}

// A named pipe called x.lrc (dropped, or lying beside a song) once blocked the reader for good,
// waiting for a writer that never comes. It is refused at once; so is a device.
TEST(LyricsDecode, pipes_and_devices_are_refused_without_waiting) {
    TempDir dir;
    const std::filesystem::path fifo = dir / "x.lrc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_lyrics_file(fifo); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the stuck reader go before failing, so the test program can end.
        const int writer = ::open(fifo.c_str(), O_RDWR);
        ADD_FAILURE() << "reading a named pipe blocked";
        read.wait();
        ::close(writer);
        return;
    }
    auto result = read.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "가사 파일을 열 수 없어요: 일반 파일이 아니에요");

    auto device = read_lyrics_file("/dev/zero");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), "가사 파일을 열 수 없어요: 일반 파일이 아니에요");
}

// A file larger than what is read is cut after its last line break, so UTF-8 is still UTF-8.
TEST(LyricsDecode, a_huge_file_is_read_up_to_its_limit_in_whole_lines) {
    TempDir dir;
    {
        std::ofstream out(dir / "big.lrc", std::ios::binary);
        std::string line = "[00:01.00]가사 한 줄입니다\n";
        for (std::size_t written = 0; written < MAX_LYRICS_FILE_BYTES + 4096; written += line.size())
            out << line;
    }
    auto lyrics = read_lyrics_file(dir / "big.lrc");
    ASSERT_TRUE(lyrics.has_value());
    EXPECT_TRUE(lyrics->synced);
    ASSERT_EQ(lyrics->lines.size(), MAX_LYRIC_LINES);
    EXPECT_EQ(lyrics->lines.back().text, "가사 한 줄입니다");
}
