// The texts the panels show for values, times and search hits, and the video search query rule.

#include <gtest/gtest.h>

#include <cmath>

#include "app/panel_parts.h"
#include "ytdlp/search.h"

// Each row pins how value_text rounds and formats one kind. Halves go to the even neighbour for
// every kind shown: 0.125 gives 12%, 2.5 gives +2, -3.5 gives -4, 42.5 gives 42ms. signed_whole
// always carries a sign, so -0.4 rounds to zero and reads "+0". For decibels, -79.5 rounds to -80
// and shows the same off text as -80 itself, while -79 still shows a number.
TEST(ValueText, writes_each_kind_in_whole_numbers) {
    struct Case {
        float v;
        ValueKind kind;
        const char* text;
    };
    const Case cases[] = {
        {0.8f, ValueKind::percent, "80%"},          {1.5f, ValueKind::percent, "150%"},
        {0.85f, ValueKind::percent, "85%"},         {0.0f, ValueKind::percent, "0%"},
        {0.125f, ValueKind::percent, "12%"},  // 12.5 is an exact half: to the even neighbour
        {0.0f, ValueKind::signed_whole, "+0"},      {-0.4f, ValueKind::signed_whole, "+0"},
        {3.0f, ValueKind::signed_whole, "+3"},      {-12.0f, ValueKind::signed_whole, "-12"},
        {2.5f, ValueKind::signed_whole, "+2"},      {-3.5f, ValueKind::signed_whole, "-4"},
        {180.0f, ValueKind::milliseconds, "180ms"}, {42.5f, ValueKind::milliseconds, "42ms"},
        {-80.0f, ValueKind::decibels, "끔"},        {-79.5f, ValueKind::decibels, "끔"},
        {-79.0f, ValueKind::decibels, "-79dB"},     {-55.0f, ValueKind::decibels, "-55dB"},
        {-20.0f, ValueKind::decibels, "-20dB"},
    };
    // SCOPED_TRACE carries the expected text, so a failing row names itself in the output.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(value_text(c.v, c.kind), c.text);
    }
}

TEST(YtHitLabel, shows_title_then_channel_and_duration) {
    // 187.9 seconds reads 3:07, so the fraction of a second is dropped, not rounded. An hour stays
    // in minutes (60:00). With no duration the text still ends in the separator, with nothing
    // after it.
    EXPECT_EQ(yt_hit_label(YtHit{"id", "아리랑", "채널", 187.9}), "아리랑\n채널 · 3:07");
    EXPECT_EQ(yt_hit_label(YtHit{"id", "t", "c", 3600.0}), "t\nc · 60:00");
    EXPECT_EQ(yt_hit_label(YtHit{"id", "t", "c", std::nullopt}), "t\nc · ");
}

TEST(VideoQuery, trims_and_appends_inst_except_for_links) {
    struct Case {
        const char* text;
        bool append_inst;
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {"아리랑", true, "아리랑 inst"},
        {" \t아리랑\u3000\n", true, "아리랑 inst"},  // U+3000 ideographic space is white space too
        {"아리랑", false, "아리랑"},
        {"https://www.youtube.com/watch?v=x", true, "https://www.youtube.com/watch?v=x"},
        {"  http://youtu.be/x ", true, "http://youtu.be/x"},
        {"HTTPS://youtu.be/x", true, "HTTPS://youtu.be/x inst"},
        {"   ", true, std::nullopt},
        {"\u3000", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(video_query(c.text, c.append_inst), c.query);
    }
}

// The bar is linear from -80 dB (empty) to 0 dB (full) and clamps outside that range. -55 dB fills
// (80 - 55) / 80 = 0.3125 of it.
TEST(LevelMeter, maps_minus_80_to_0_dB_onto_the_bar) {
    EXPECT_FLOAT_EQ(meter_fraction(-100.0f), 0.0f);  // the meter's value before any input
    EXPECT_FLOAT_EQ(meter_fraction(-80.0f), 0.0f);
    EXPECT_FLOAT_EQ(meter_fraction(-55.0f), 0.3125f);  // the default gate mark
    EXPECT_FLOAT_EQ(meter_fraction(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(meter_fraction(6.0f), 1.0f);
}

TEST(SnapToStep, lands_on_steps_inside_the_range) {
    EXPECT_FLOAT_EQ(snap_to_step(183.0f, 40.0f, 500.0f, 5.0f), 185.0f);
    EXPECT_FLOAT_EQ(snap_to_step(0.8512f, 0.0f, 0.85f, 0.01f), 0.85f);
    EXPECT_FLOAT_EQ(snap_to_step(-12.4f, -12.0f, 12.0f, 1.0f), -12.0f);
    EXPECT_EQ(value_text(snap_to_step(0.567f, 0.5f, 1.5f, 0.01f), ValueKind::percent), "57%");
}
