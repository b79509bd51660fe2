/*
 * command_line::parse turns the argument list into exactly one action held in a std::variant: open
 * the window with songs, show help, show the version, or refuse with a message. help_text must
 * mention every option, the usage heading in both languages and the version.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/version.h"

namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, songs_open_the_window_in_order) {
    struct Case {
        Args args;
        Args songs;
    };
    // An empty argument list still opens the window, with no songs. After "--", dashes are taken
    // literally.
    const Case cases[] = {
        {{}, {}},
        {{"a.mp3"}, {"a.mp3"}},
        {{"a.mp3", "b c.m4a"}, {"a.mp3", "b c.m4a"}},
        // "-" alone is a name, and "--" lets a song start with a dash.
        {{"-"}, {"-"}},
        {{"--", "-x.mp3", "--help"}, {"-x.mp3", "--help"}},
        // The App takes --no-memory from its arguments.
        {{"--no-memory", "a.mp3"}, {"--no-memory", "a.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto action = command_line::parse(c.args);
        // Songs come back in their given order, spaces untouched.
        ASSERT_TRUE(std::holds_alternative<command_line::OpenWindow>(action));
        EXPECT_EQ(std::get<command_line::OpenWindow>(action).args, c.songs);
    }
}

TEST(CommandLine, help_and_version_win_wherever_they_stand) {
    EXPECT_TRUE(std::holds_alternative<command_line::ShowHelp>(command_line::parse({"--help"})));
    // "-h" after a song still selects help rather than opening the song.
    EXPECT_TRUE(std::holds_alternative<command_line::ShowHelp>(command_line::parse({"a.mp3", "-h"})));
    EXPECT_TRUE(std::holds_alternative<command_line::ShowVersion>(command_line::parse({"--version"})));
}

TEST(CommandLine, an_unknown_option_is_one_line_naming_it) {
    // "--helpp" is refused rather than matched as a prefix of "--help".
    for (const std::string bad : {"--speed", "-x", "--helpp"}) {
        SCOPED_TRACE(bad);
        const auto action = command_line::parse({"a.mp3", bad});
        ASSERT_TRUE(std::holds_alternative<command_line::Refused>(action));
        const std::string& message = std::get<command_line::Refused>(action).message;
        EXPECT_NE(message.find(bad), std::string::npos);
        // The message stays a single line naming the bad option.
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

TEST(CommandLine, help_names_every_option_in_both_languages) {
    const std::string help = command_line::help_text();
    for (const char* word : {"--render", "--speed", "--tempo", "--key", "--rate", "--vocal-reduction", "--version",
                             "--help",
                             "--no-memory",
                             "사용법", "usage", TUNEVOX_VERSION}) {
        SCOPED_TRACE(word);
        EXPECT_NE(help.find(word), std::string::npos);
    }
}

}  // namespace
