// The central area's own lines (title, busy, status): every character drawn at a size baked for it,
// and lines too long for the area wrapped to two lines with an ellipsis rather than cut at both ends.

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

#include "app/font_atlas.h"
#include "app/lyrics_view.h"
#include "base/utf8.h"

namespace {

// One unit per character, as if every glyph were equally wide.
float characters(std::string_view text) {
    float n = 0.0f;
    for (std::size_t i = 0; i < text.size();) {
        next_code_point(text, i);
        n += 1.0f;
    }
    return n;
}

}  // namespace

TEST(CentralText, long_lines_wrap_to_two_and_end_in_an_ellipsis) {
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fits", "곡 불러오는 중…", 20, {"곡 불러오는 중…"}},
        {"breaks after the last space that fits",
         "yt-dlp 다운로드 실패: 연결이 끊겼어요",
         16,
         {"yt-dlp 다운로드 실패:", "연결이 끊겼어요"}},
        {"no space: breaks inside the word", "abcdefgh", 5, {"abcde", "fgh"}},
        {"too long for two lines: the end goes",
         "가사 파일을 열 수 없어요: 일반 파일이 아니에요",
         10,
         {"가사 파일을 열 수", "없어요: 일반 파…"}},
        {"one character per line at least", "가나다", 0.5f, {"가", "…"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap_in_two_lines(c.text, c.width, characters), c.lines);
    }
}

// "-" and "." used to vanish from titles drawn small: the font was baked larger and scaled down, and
// their one-texel strokes fell between pixel centres. Each size the central lines shrink to has a
// font baked at that size, holding every ASCII character and the text asked for.
TEST(CentralText, every_central_size_has_a_font_of_its_own_with_all_of_ascii) {
    ImGuiContext* context = ImGui::CreateContext();
    {
        FontLibrary fonts;
        fonts.init();
        const std::string title = "Hello-World v1.5 (Inst.) 노래";
        fonts.want_lyric_text(title);
        fonts.wait_for_background();
        std::string ascii;
        for (char c = 0x20; c < 0x7F; ++c) ascii += c;
        for (float size : CENTRAL_PX) {
            SCOPED_TRACE(size);
            ImFont* font = fonts.font_for(title, size);
            ASSERT_NE(font, nullptr);
            EXPECT_EQ(font->FontSize, size);
            EXPECT_TRUE(font_covers(font, ascii));
        }
        ASSERT_NE(fonts.fonts().lyric_small, nullptr);
        EXPECT_TRUE(font_covers(fonts.fonts().lyric_small, ascii));
        EXPECT_TRUE(font_covers(fonts.fonts().lyric_large, ascii));
        fonts.detach();
    }
    ImGui::DestroyContext(context);
}

TEST(CentralText, emoji_beyond_the_atlas_are_left_out_cleanly) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text stays", "아리랑 → ← ♩", "아리랑 → ← ♩"},
        {"an emoji between words: one space stays", "노래 🎤 제목", "노래 제목"},
        {"at the start and the end", "🎤 노래 😀", "노래"},
        {"selector and joiner sequences", "❤️ 사랑 👨‍👩‍👧", "❤ 사랑"},
        {"flags", "🇰🇷 대한민국", "대한민국"},
        {"spaces of the text itself stay", "  가  나 ", "  가  나 "},
        {"nothing but emoji", "🎵🎶", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drawable_text(c.text), c.shown);
    }
}
