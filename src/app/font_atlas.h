#pragma once
// The window's fonts. ImGui bakes glyphs into one texture atlas, and all 11,172 Hangul syllables at
// two UI sizes take longer to bake than a first frame may wait. So the start-up atlas holds only
// Latin-1 and the characters of the program's own texts; the full atlas (Latin, symbols, every
// syllable at the UI sizes, and the current song's title and lyrics at the two lyric sizes) is baked
// on a background thread and swapped in between frames. New lyrics never stall a frame: until their
// atlas arrives, text falls back to the body font.
//
// Memory: each atlas is built from the font files read once (ImGui would copy a whole file into
// every font it adds), drops its build input once built and, in the window, its pixels once they
// are on the GPU; the atlas it replaces goes after the next frame.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ImFont;
struct ImFontAtlas;

constexpr float BODY_PX = 15.0f;
constexpr float SMALL_PX = 13.0f;  // help and status texts: never smaller than this
constexpr float BOLD_PX = 15.0f;
constexpr float LYRIC_LARGE_PX = 46.0f;
constexpr float LYRIC_SMALL_PX = 28.0f;

// Sizes at which the central area's own lines (title, busy, status) are drawn as they shrink to fit.
// Each has a font baked at exactly that size: a font drawn smaller than it was baked loses its
// one-texel strokes ("-", ".") whenever they fall between pixel centres.
constexpr float CENTRAL_PX[] = {11.0f, 12.0f, 13.0f, 14.0f, 16.0f, 18.0f};
constexpr int CENTRAL_FONTS = 6;

struct FontSet {
    ImFont* body = nullptr;
    ImFont* small = nullptr;
    ImFont* bold = nullptr;
    ImFont* lyric_large = nullptr;  // only the current song's characters
    ImFont* lyric_small = nullptr;  // only the current song's characters
    // At CENTRAL_PX: ASCII, Latin and symbols, the program's own Hangul and the characters asked
    // for with want_lyric_text.
    ImFont* central[CENTRAL_FONTS] = {};
};

// Text of the program's own labels; its Hangul is baked into the start-up atlas.
std::string_view ui_text_sample();

// Whether font has a real glyph for every character of text (UTF-8).
bool font_covers(const ImFont* font, std::string_view text);

class FontLibrary {
public:
    FontLibrary();
    ~FontLibrary();
    FontLibrary(const FontLibrary&) = delete;
    FontLibrary& operator=(const FontLibrary&) = delete;

    // UI thread, as early as possible (no ImGui context needed): finds the font files and starts
    // baking the start-up atlas, then the full one, in the background.
    void prepare();
    // UI thread, with the ImGui context, before the first frame: waits for the start-up atlas and
    // installs it as io.Fonts.
    void install();
    // prepare() then install().
    void init();
    // UI thread, between frames: installs an atlas finished in the background. Returns true when
    // io.Fonts changed and the renderer must upload the new texture (tests and benchmarks; the
    // window uploads in steps, below).
    bool swap_in_finished_atlas();

    // The window's way in, so no frame waits for a whole texture upload: take the pixels of an atlas
    // finished in the background (one byte of coverage per texel), upload them over several frames,
    // then install the atlas with the finished texture. UI thread.
    struct Pixels {
        const unsigned char* alpha = nullptr;
        int width = 0;
        int height = 0;
    };
    // The staged atlas's pixels (staging the newest finished one if none is staged yet), or none.
    std::optional<Pixels> staged_pixels();
    // Makes the staged atlas io.Fonts, drawn with texture.
    void install_staged(void* texture);
    // UI thread: makes sure the lyric and central fonts will hold these characters (title, lyrics,
    // busy and status lines). Cheap when nothing new is asked for.
    void want_lyric_text(std::string_view text);
    // UI thread, before the ImGui context is destroyed: gives the context back the atlas it was
    // created with (the context frees that one, and must not free ours).
    void detach();
    // Blocks until no background bake is running and installs its result (tests and benchmarks).
    bool wait_for_background();

    const FontSet& fonts() const { return fonts_; }
    // The sharpest font for text drawn at size_px that has every glyph of text (one baked at exactly
    // that size first); the body font otherwise.
    ImFont* font_for(std::string_view text, float size_px) const;
    bool has_korean_font() const;

    struct Files;
    struct Recipe;
    struct Built;

private:
    void request(std::shared_ptr<const Recipe> recipe);
    void bake_loop();

    std::future<std::unique_ptr<Built>> startup_;
    std::shared_ptr<const Files> files_;  // written by the start-up bake before install() returns
    FontSet fonts_;
    std::unique_ptr<ImFontAtlas> atlas_;
    ImFontAtlas* context_atlas_ = nullptr;  // the context's own atlas, owned by the context
    std::unique_ptr<ImFontAtlas> retired_;  // the previous atlas, freed before the next frame's swap check
    std::unique_ptr<Built> staged_;         // finished, being uploaded, not yet installed
    std::string lyric_text_;                // the text last asked for
    std::u32string lyric_chars_;            // sorted characters asked of the lyric fonts

    std::mutex mutex_;  // guards the three fields below; never held while baking
    std::shared_ptr<const Recipe> pending_;
    std::unique_ptr<Built> finished_;
    bool baking_ = false;
    std::thread baker_;
};
