// The music folder: XDG_MUSIC_DIR in the environment, then the desktop's user-dirs.dirs entry, else ~/Music
// when it exists, else home.

#include "platform/music_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/wav_writer.h"

namespace {

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(UserDirsEntry, reads_the_quoted_value_with_home_expanded) {
    // A NUL byte inside the value would cut the path short where it reaches the system.
    static constexpr char NUL_INSIDE[] = "XDG_MUSIC_DIR=\"/srv/music\0/x\"";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/u/Music"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/음악\"\n", "/home/u/음악"},
        {"XDG_MUSIC_DIR=\"/srv/music\"", "/srv/music"},
        {"XDG_MUSIC_DIR=\"$HOME/\"", "/home/u"},  // switched off: the home folder itself
        {"XDG_MUSIC_DIR=\"$HOME/My\\\"Songs\"", "/home/u/My\"Songs"},
        {"XDG_MUSIC_DIR=\"$HOME/a\"\nXDG_MUSIC_DIR=\"$HOME/b\"", "/home/u/b"},  // the last one wins
        {"XDG_MUSIC_DIR=$HOME/Music", std::nullopt},                            // unquoted
        {"XDG_MUSIC_DIR=\"relative/path\"", std::nullopt},
        {"XDG_MUSIC_DIR=\"$HOMEWORK\"", std::nullopt},
        {"XDG_MUSIC_DIRS=\"$HOME/x\"", std::nullopt},
        {"", std::nullopt},
        {std::string(NUL_INSIDE, sizeof NUL_INSIDE - 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = user_dirs_entry(c.text, "XDG_MUSIC_DIR", "/home/u");
        if (c.expected)
            EXPECT_EQ(found, std::filesystem::path(*c.expected));
        else
            EXPECT_EQ(found, std::nullopt);
    }
}

TEST(MusicDir, follows_user_dirs_then_music_then_home) {
    test_support::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".config");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv config_env("XDG_CONFIG_HOME", (dir.path() / "config").string());
    ScopedEnv music_env("XDG_MUSIC_DIR", std::nullopt);

    EXPECT_EQ(music_dir(), home) << "no user-dirs.dirs, no ~/Music";
    std::filesystem::create_directories(home / "Music");
    EXPECT_EQ(music_dir(), home / "Music");
    // XDG_CONFIG_HOME's file, not ~/.config's.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/wrong\"\n";
    EXPECT_EQ(music_dir(), home / "Music");
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/노래\"\n";
    EXPECT_EQ(music_dir(), home / "노래");
    // The environment comes before the file; a relative value is not a folder to write into.
    {
        ScopedEnv relative("XDG_MUSIC_DIR", std::string("음악"));
        EXPECT_EQ(music_dir(), home / "노래");
    }
    ScopedEnv set("XDG_MUSIC_DIR", (dir.path() / "음악").string());
    EXPECT_EQ(music_dir(), dir.path() / "음악");
}
