/*
 * Checks the message built from a failed yt-dlp run's standard error: the prefix plus the last
 * line holding anything but white space, with its own spacing kept, or the unknown-error text when
 * there is no such line; bytes that are not valid UTF-8 come out as U+FFFD.
 */
#include "ytdlp/contract.h"

#include <gtest/gtest.h>

namespace {

TEST(YtdlpFailureText, takes_the_last_non_blank_line_untrimmed) {
    struct Case {
        std::string err;
        std::string message;
    };
    // A trailing \r counts as part of the line break, as the windows line case shows, while spaces
    // at the edges of a kept line stay.
    const Case cases[] = {
        {"ERROR: first\nERROR: [youtube] x: Video unavailable\n   \t \n",
         "yt-dlp 오류: ERROR: [youtube] x: Video unavailable"},
        {"", "yt-dlp 오류: 알 수 없는 오류"},
        {" \n\t\n\r\n", "yt-dlp 오류: 알 수 없는 오류"},
        {"windows line\r\n", "yt-dlp 오류: windows line"},
        {"  kept as is  ", "yt-dlp 오류: " + std::string("  kept as is  ")},
        // U+3000 and U+00A0 are white space too, so these lines count as blank.
        {"real\n\u3000\u00a0\n", "yt-dlp 오류: real"},
        {"bad \xff byte\n", "yt-dlp 오류: bad \uFFFD byte"},
        {"cut \xed\x9f", "yt-dlp 오류: cut \uFFFD"},
        {"오류가 났어요\n", "yt-dlp 오류: 오류가 났어요"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(ytdlp_failure_text(c.err), c.message);
    }
}

}  // namespace
