#include "ytdlp/locator.h"

#include <gtest/gtest.h>

#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::ScopedEnv;

// Each test has its own data folder and a PATH holding only its own fake programs.
class LocateYtdlp : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv path{"PATH", (dir / "path").string()};
    fs::path own = dir / "data" / "tunevox" / "yt-dlp";
};

TEST_F(LocateYtdlp, prefers_the_copy_in_the_data_folder_without_starting_a_process) {
    FakeYtdlp on_path(dir / "path", "exit 0");
    fs::create_directories(own.parent_path());
    ytdlp_test::write_file(own, "not even a program");
    EXPECT_EQ(locate_ytdlp(), own);
    EXPECT_EQ(on_path.runs(), 0);
}

// With HOME and XDG_DATA_HOME unset the data folder is "tunevox" in the temporary folder, where
// anyone may have made it first: a copy there runs only when the folder is the user's alone.
TEST_F(LocateYtdlp, ignores_a_copy_in_a_data_folder_others_can_write) {
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    const fs::path shared = dir / "tmp" / "tunevox";
    FakeYtdlp planted(shared, "exit 0");
    for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
        fs::permissions(shared, mode);
        EXPECT_EQ(locate_ytdlp(), std::nullopt);
    }
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(locate_ytdlp(), shared / "yt-dlp");
    EXPECT_EQ(planted.runs(), 0);
}

TEST_F(LocateYtdlp, takes_a_copy_beside_the_executable) {
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "yt-dlp";
    ASSERT_FALSE(fs::exists(beside)) << "left over from an earlier run: " << beside;
    ytdlp_test::write_file(beside, "");
    const auto found = locate_ytdlp();
    fs::remove(beside);
    EXPECT_EQ(found, beside);
}

TEST_F(LocateYtdlp, falls_back_to_the_search_path_when_the_presence_test_passes) {
    struct Case {
        std::string body;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"echo 2023.03.04; exit 0", fs::path("yt-dlp")},
        {"exit 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeYtdlp on_path(dir / "path", c.body);
        EXPECT_EQ(locate_ytdlp(), c.found);
        EXPECT_EQ(on_path.args(), (std::vector<std::string>{"--ignore-config", "--version"}));
    }
    fs::remove(dir / "path" / "yt-dlp");
    EXPECT_EQ(locate_ytdlp(), std::nullopt);
}

}  // namespace
