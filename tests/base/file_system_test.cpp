/*
 * Checks path_exists and extension_dot against tables of cases, each run under SCOPED_TRACE so
 * that a failure names its input.
 */
#include "base/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/wav_writer.h"

namespace {

namespace fs = std::filesystem;

TEST(PathExists, counts_anything_there_even_a_dangling_link) {
    test_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    // The link points at nothing, so only the link itself is there, yet the case below still
    // expects true.
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        bool exists;
    };
    const Case cases[] = {
        {dir / "file", true},           {dir / "folder", true},      {dir / "link", true},
        {dir / "dangling", true},       {dir / "fifo", true},        {dir / "missing", false},
        {dir / "missing" / "x", false}, {dir / "file" / "x", false}, {fs::path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_exists(c.path), c.exists);
    }
}

TEST(ExtensionDot, finds_the_last_dot_unless_it_leads_the_name) {
    struct Case {
        std::string name;
        std::size_t dot;
    };
    const std::size_t none = std::string::npos;
    // Offsets are in bytes: in "노래.LRC" each Hangul syllable takes three UTF-8 bytes, so the dot
    // sits at 6.
    const Case cases[] = {
        {"song.mp3", 4}, {"a.b.c.flac", 5}, {"noext", none},  {".hidden", none}, {".hidden.wav", 7},
        {"..", none},    {".", none},       {"trailing.", 8}, {"", none},        {"노래.LRC", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extension_dot(c.name), c.dot);
    }
}

}  // namespace
