// The font atlases as the window lives with them: one start-up atlas, then one background atlas
// after another as songs bring new text, all baked from the same font files read once. Each atlas
// drops its input once built (ImGui would otherwise keep a copy of every font file per font), and
// neither that nor swapping atlases may take the shared files from a later bake or the glyphs from
// the fonts in use. Run under AddressSanitizer, a double free of the shared files shows here.

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>

#include "app/font_atlas.h"

TEST(FontAtlas, atlas_after_atlas_keeps_no_input_and_draws_every_text_asked_for) {
    ImGuiContext* context = ImGui::CreateContext();
    {
        FontLibrary fonts;
        fonts.init();
        if (!fonts.has_korean_font()) GTEST_SKIP() << "no Korean font on this machine";
        ImGuiIO& io = ImGui::GetIO();
        EXPECT_EQ(io.Fonts->ConfigData.Size, 0) << "the start-up atlas keeps its input";
        EXPECT_TRUE(font_covers(fonts.fonts().body, "가사 검색")) << "the program's own texts";

        // A syllable no fixed text of the program holds, as a title brings it.
        const std::string songs[] = {"뷁 노래 (Inst.)", "똠방각하 – 두 번째", "뷁 노래 (Inst.)"};
        for (const std::string& title : songs) {
            SCOPED_TRACE(title);
            fonts.want_lyric_text(title);
            fonts.wait_for_background();
            EXPECT_EQ(io.Fonts->ConfigData.Size, 0) << "a background atlas keeps its input";
            EXPECT_TRUE(font_covers(fonts.fonts().body, title)) << "all Hangul at the body size";
            ASSERT_NE(fonts.fonts().lyric_large, nullptr);
            EXPECT_TRUE(font_covers(fonts.fonts().lyric_large, title));
            EXPECT_TRUE(font_covers(fonts.fonts().lyric_small, title));
            const ImVec2 size =
                fonts.fonts().lyric_large->CalcTextSizeA(LYRIC_LARGE_PX, 1e6f, 0.0f, title.c_str());
            EXPECT_GT(size.x, LYRIC_LARGE_PX * 3.0f) << "the glyphs have their advances";
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
            EXPECT_GT(w * h, 0);
        }
        fonts.detach();
    }
    ImGui::DestroyContext(context);
}
