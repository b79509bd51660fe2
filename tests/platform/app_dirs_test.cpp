/*
 * Checks where the application data folder goes. An XDG_DATA_HOME path comes first; otherwise the
 * folder goes under HOME's .local/share. The tunevox folder is created in either case. An unset
 * variable and a relative value both fall back to HOME.
 */
#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/wav_writer.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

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

}  // namespace
