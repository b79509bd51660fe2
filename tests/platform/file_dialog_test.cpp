// The file dialog without a display: GTK cannot start, and the dialog reports "nothing chosen"
// instead of failing or waiting.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/file_dialog.h"

TEST(FileDialog, without_a_display_chooses_nothing) {
    // GTK starts at most once per process, so this must be the first dialog of the test program.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(open_file_dialog(FileFilter{"오디오", {"mp3", "wav"}}).has_value());
    EXPECT_FALSE(open_file_dialog(FileFilter{"가사", {"lrc", "txt"}}).has_value());
}
