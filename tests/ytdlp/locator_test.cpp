#include "ytdlp/locator.h"

#include <gtest/gtest.h>

#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::ScopedEnv;

TEST(AppDataDir, follows_xdg_then_home_and_creates_the_folder) {
    test_support::TempDir dir;
    {
        ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
        EXPECT_EQ(app_data_dir(), dir / "xdg" / "tunevox");
        EXPECT_TRUE(fs::is_directory(dir / "xdg" / "tunevox"));
    }
    ScopedEnv home("HOME", (dir / "home").string());
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>("relative/data")}) {
        SCOPED_TRACE(xdg.value_or("unset"));
        ScopedEnv xdg_env("XDG_DATA_HOME", xdg);
        EXPECT_EQ(app_data_dir(), dir / "home" / ".local" / "share" / "tunevox");
        EXPECT_TRUE(fs::is_directory(dir / "home" / ".local" / "share" / "tunevox"));
    }
}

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
