#include "app/font_atlas.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "platform/fonts.h"
#include "platform/free_memory.h"

namespace {

std::shared_ptr<std::vector<unsigned char>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    // Sized from the file, so the buffer is the file's size and not the next doubling above it
    // (fonts are megabytes and stay for the whole run).
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    if (!ec && size > 0) {
        bytes->resize(size);
        in.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(size));
        bytes->resize(std::size_t(in.gcount()));
    } else {
        bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes->empty()) return nullptr;
    return bytes;
}

std::u32string codepoints_of(std::string_view text) {
    std::set<char32_t> set;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (c >= 0x20 && c <= 0xFFFF) set.insert(c);  // ImGui 1.86 holds the basic plane only
    }
    return std::u32string(set.begin(), set.end());
}

// Latin, general punctuation, arrows, symbols (♪), CJK punctuation (【】), Hangul jamo,
// full-width forms and the replacement character: what titles and messages bring besides Hangul.
const ImWchar BASE_RANGES[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2460, 0x24FF, 0x25A0,
                               0x26FF, 0x3000, 0x303F, 0x3131, 0x318F, 0xFF00, 0xFFEF, 0xFFFD, 0xFFFD,
                               0};
const ImWchar HANGUL_RANGE[] = {0xAC00, 0xD7A3, 0};
// The symbol face also brings the dingbats (✨ ✔ ❤) and the arrows and stars of U+2B00 (⭐ ⬆): the
// emoji of the basic plane, drawn in one colour.
// The start-up atlas's share of them: Latin-1 and the replacement character. The symbols and the
// Hangul of the program's own texts are added one by one; the rest arrives with the full atlas.
const ImWchar STARTUP_RANGES[] = {0x0020, 0x00FF, 0xFFFD, 0xFFFD, 0};
const ImWchar SYMBOL_RANGES[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2460, 0x24FF,
                                 0x25A0, 0x27BF, 0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0};

}  // namespace

std::string_view ui_text_sample() {
    // Every fixed text of the window, so the start-up atlas can draw them before the full one.
    return "튠복스 반주 고르기 내 파일 열기 (끌어다 놓아도 돼요) 유튜브 검색에는 yt-dlp가 필요해요 "
           "yt-dlp 설치하기 설치 중… 노래 제목 또는 유튜브 링크 검색어에 inst 붙이기 유튜브 검색 "
           "검색 중… 유튜브에서 받는 중… 곡 불러오는 중… 반주를 골라 주세요 재생 일시정지 처음 "
           "재생 조절 속도 템포 키 볼륨 브금 목소리 에코 에코 간격 에코 반복 마이크 게이트 AI 소음제거 "
           "마이크 꺼짐 (눌러서 켜기) 마이크 켜짐 스피커로 들으면 하울링이 날 수 있어요. 헤드폰을 권장해요 "
           "기본값으로 ↺ 끔 저음 잡음 컷 (100Hz 이하) 반주 울림 제거 "
           "스피커에서 나온 반주와 목소리가 마이크로 다시 들어가는 것을 지워요. 헤드폰으로 들으면 필요 "
           "없어요 "
           "속도: 음정까지 같이 변함 · 템포: 음정 유지 · 키: "
           "길이 유지 게이트: 눈금보다 작은 소리를 차단. AI 소음제거를 켜면 마이크가 약 15ms 늦어져요 "
           "장치 출력 시스템 기본 가사 가수 제목 가사 검색 .lrc 열기 싱크 보정 초 -0.5 +0.5 싱크 일반 "
           "전주 가사 없이 불러요 ♪ 싱크 없는 가사예요. 직접 스크롤해 주세요 검색 결과가 없어요 "
           "목록에서 맞는 가사를 골라 주세요 가사를 못 찾았어요. 검색어를 바꾸거나 .lrc 파일을 열어 보세요 "
           "싱크 가사를 자동으로 찾았어요 파일에서 가사를 불러왔어요 오디오 (제목 없음) "
           "yt-dlp 찾는 중… yt-dlp가 오래됐어요 업데이트 yt-dlp가 실행되지 않아요 취소 취소했어요 "
           "자바스크립트 런타임(deno)이 없어 일부 영상이 안 될 수 있어요 deno 설치하기 deno 설치 중… "
           "업데이트하면 deno도 함께 설치해요 유튜브가 로봇인지 확인하려고 해요. yt-dlp를 업데이트해 보세요 "
           "로그인해야 볼 수 있는 영상이에요 yt-dlp가 유튜브의 바뀐 방식을 못 읽어요. 업데이트해 주세요 "
           "자바스크립트 런타임이 없어 일부 형식이 빠질 수 있어요. deno를 설치해 주세요 "
           "yt-dlp를 실행할 수 없어요. 다시 설치해 주세요 deno 다운로드 실패: 체크섬이 맞지 않아요 "
           "초 동안 아무것도 받지 못해 다운로드를 멈췄어요. 다시 시도해 주세요 "
           "예약 목록 다음 곡 비우기 다음 곡까지 취소 받는 중 대기 준비됨 실패: 파일 유튜브 재생 중 "
           "기억한 설정: 기억한 가사를 불러왔어요 비어 있어요. 파일을 여기로 끌어다 놓거나 검색 결과의 "
           "\"예약\"을 누르세요 "
           "파일이 없어요 고른 가사 예약 취소 ▶ ↑ ↓ × "
           "녹음 0:00 들어보기 멈춤 폴더 열기 목소리만 따로 저장 재생 줄의 녹음(Ctrl+R)으로 지금 위치부터 "
           "녹음해요 녹음 멈추기 다음 곡에도 유지 다음 곡 준비 중 기억한 설정이 없는 곡도 지금 키로 시작해요 "
           "바로 시작 기억한 키 다음 곡을 받는 중… 검색을 "
           "마이크 연결이 끊겨서 시스템 기본 마이크로 바꿨어요 마이크 연결이 끊겼어요: 마이크 없이 계속해요 "
           "마이크가 다시 연결됐어요: 마이크를 쓸 수 없어요: 장치를 확인해 주세요 "
           "지연 확인 확인 중… 마이크까지 ms 마이크에서 소리를 찾지 못했어요 "
           "스피커로 짧은 소리를 내서 마이크까지 걸리는 시간을 재요 "
           "음정 가이드 점수 기준: 쉬움 ±100, 보통 ±50, 어려움 ±25 센트 점수 점 최고 "
           "마이크를 켜면 부르는 음이 보여요. 음표가 있는 UltraStar 곡(.txt)은 점수도 매겨요 "
           "곡 파일의 음악을 찾을 수 없어요: 노래의 빠르기(#BPM)를 읽을 수 없어요 ";
}

bool font_covers(const ImFont* font, std::string_view text) {
    if (!font) return false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (c < 0x20) continue;
        if (c > 0xFFFF || !font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
    }
    return true;
}

struct FontLibrary::Files {
    std::shared_ptr<std::vector<unsigned char>> korean;
    int korean_index = 0;
    std::shared_ptr<std::vector<unsigned char>> symbol;
    int symbol_index = 0;
};

struct FontLibrary::Recipe {
    std::shared_ptr<const Files> files;
    bool full_hangul = false;
    std::u32string ui_chars;     // extra characters for the UI fonts when full_hangul is off
    std::u32string lyric_chars;  // characters of the lyric fonts
    // The start-up atlas, which the first frame waits for: every font holds the program's own
    // texts, Latin-1 and ASCII only (the central ones not even Latin-1), a fraction of the glyphs
    // of the full set, so it bakes in a fraction of the time and makes a smaller texture. A central
    // line it lacks is drawn in the body font; the full atlas follows a second or two later.
    bool startup = false;
};

struct FontLibrary::Built {
    std::unique_ptr<ImFontAtlas> atlas;
    FontSet fonts;
    std::u32string lyric_chars;
};

namespace {

// Arrows, shapes, dingbats and the symbols of U+2B00: drawn from the symbol face when there is one.
// The Korean faces have some of them, but as small full-width marks that read as garbage beside
// the text ("→" as a dot), so those faces leave them to the symbol face.
constexpr std::pair<char32_t, char32_t> SYMBOL_FACE_BLOCKS[] = {
    {0x2190, 0x21FF}, {0x25A0, 0x27BF}, {0x2B00, 0x2BFF}};

ImVector<ImWchar> ranges_for(const ImWchar* base, const std::u32string& extra, const ImWchar* more = nullptr,
                             bool leave_symbols = false) {
    ImFontGlyphRangesBuilder builder;
    if (base) builder.AddRanges(base);
    if (more) builder.AddRanges(more);
    for (char32_t c : extra) builder.AddChar(static_cast<ImWchar>(c));
    if (leave_symbols) {
        for (const auto& [first, last] : SYMBOL_FACE_BLOCKS)
            for (char32_t c = first; c <= last; ++c) builder.UsedChars[int(c >> 5)] &= ~(1u << (c & 31));
    }
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return out;
}

// After Build(): the font files belong to the library's Files, not to the atlas, so the atlas's
// pointers into them are cleared before its input is dropped. What drawing needs (glyphs, pixels)
// stays; the input (configs, ranges, the file pointers) is never needed again once built.
void let_go_of_font_files(ImFontAtlas& atlas) {
    for (ImFontConfig& cfg : atlas.ConfigData) {
        cfg.FontData = nullptr;
        cfg.FontDataOwnedByAtlas = false;
    }
    atlas.ClearInputData();
}

}  // namespace

// Bakes one atlas. Runs on the UI thread for the start-up atlas and on the baker thread otherwise;
// it touches no ImGui context, only the atlas it creates.
static std::unique_ptr<FontLibrary::Built> bake(const FontLibrary::Recipe& recipe) {
    auto built = std::make_unique<FontLibrary::Built>();
    built->atlas = std::make_unique<ImFontAtlas>();
    built->lyric_chars = recipe.lyric_chars;
    ImFontAtlas& atlas = *built->atlas;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    const FontLibrary::Files& files = *recipe.files;

    // The ranges must outlive Build(); they live in this vector of vectors until the end.
    std::vector<ImVector<ImWchar>> ranges;
    ranges.reserve(8);  // never reallocated: the fonts keep pointers into these vectors
    const bool symbol_face = files.symbol != nullptr;
    const ImWchar* base = recipe.startup ? STARTUP_RANGES : BASE_RANGES;
    ranges.push_back(ranges_for(base, recipe.ui_chars, recipe.full_hangul ? HANGUL_RANGE : nullptr, symbol_face));
    // Every printable ASCII character, whatever the song's text holds.
    std::u32string ascii;
    for (char32_t c = 0x20; c < 0x7F; ++c) ascii += c;
    ranges.push_back(ranges_for(nullptr, recipe.lyric_chars + ascii, nullptr, symbol_face));
    const ImWchar* ui_ranges = ranges[0].Data;
    const ImWchar* lyric_ranges = ranges[1].Data;

    auto add = [&](float size, const ImWchar* glyphs, bool bold) -> ImFont* {
        ImFont* font = nullptr;
        if (files.korean) {
            ImFontConfig cfg;
            // Marked as the atlas's own so that ImGui does not copy the whole file for every font
            // (a CJK face is megabytes, and an atlas has a dozen fonts); the pointers are taken back
            // before the atlas could free them (let_go_of_font_files).
            cfg.FontDataOwnedByAtlas = true;
            cfg.FontNo = files.korean_index;
            cfg.PixelSnapH = true;
            if (bold) cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Bold;
            font = atlas.AddFontFromMemoryTTF(files.korean->data(), int(files.korean->size()), size, &cfg, glyphs);
        } else {
            ImFontConfig cfg;
            cfg.SizePixels = size;
            font = atlas.AddFontDefault(&cfg);
        }
        if (files.symbol) {
            // Symbols the Korean face lacks (↺ and the like) come from the fallback face.
            ImFontConfig cfg;
            cfg.FontDataOwnedByAtlas = true;  // not copied either, as above
            cfg.FontNo = files.symbol_index;
            cfg.MergeMode = true;
            cfg.PixelSnapH = true;
            atlas.AddFontFromMemoryTTF(files.symbol->data(), int(files.symbol->size()), size, &cfg,
                                       SYMBOL_RANGES);
        }
        return font;
    };
    built->fonts.body = add(BODY_PX, ui_ranges, false);
    built->fonts.small = add(SMALL_PX, ui_ranges, false);
    // Headings are fixed texts: their glyphs are in the start-up set.
    ranges.push_back(ranges_for(base, codepoints_of(ui_text_sample()), nullptr, symbol_face));
    built->fonts.bold = add(BOLD_PX, ranges.back().Data, true);
    if (!recipe.lyric_chars.empty()) {
        built->fonts.lyric_large = add(LYRIC_LARGE_PX, lyric_ranges, false);
        built->fonts.lyric_small = add(LYRIC_SMALL_PX, lyric_ranges, false);
    }
    // A handful of glyphs at each size: cheap next to the full Hangul of the UI sizes.
    ranges.push_back(ranges_for(recipe.startup ? nullptr : BASE_RANGES,
                                codepoints_of(ui_text_sample()) + recipe.lyric_chars + ascii, nullptr,
                                symbol_face));
    for (int i = 0; i < CENTRAL_FONTS; ++i) {
        // The start-up atlas has the sizes the central lines start at (the title 18 px, the status
        // 14 px; the busy line's 15 px is the body font's); a line shrunk in the first moments is
        // drawn in the body font until the full atlas comes.
        if (recipe.startup && CENTRAL_PX[i] != 18.0f && CENTRAL_PX[i] != 14.0f) continue;
        built->fonts.central[i] = add(CENTRAL_PX[i], ranges.back().Data, false);
    }
    const bool ok = atlas.Build();
    let_go_of_font_files(atlas);
    if (!ok) return nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
    return built;
}

FontLibrary::FontLibrary() = default;

FontLibrary::~FontLibrary() {
    // The start-up bake may still be about to start the background baker: let it finish first.
    if (startup_.valid()) startup_.wait();
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
    }
    if (baker_.joinable()) baker_.join();
    // The context may still point at our atlas; it is the caller's to destroy the context first.
}

bool FontLibrary::has_korean_font() const { return files_ && files_->korean; }

void FontLibrary::prepare() {
    // Font lookup, file reading and the start-up bake touch no ImGui context: they run on a thread
    // of their own while the window and its GL context are being created.
    startup_ = std::async(std::launch::async, [this]() -> std::unique_ptr<Built> {
        auto files = std::make_shared<Files>();
        if (auto korean = find_korean_font()) {
            files->korean = read_file(korean->path);
            files->korean_index = korean->face_index;
        }
        if (auto symbol = find_symbol_font()) {
            files->symbol = read_file(symbol->path);
            files->symbol_index = symbol->face_index;
        }
        files_ = files;
        Recipe start;
        start.files = files;
        start.ui_chars = codepoints_of(ui_text_sample());
        start.startup = true;
        auto built = bake(start);
        auto full = std::make_shared<Recipe>();
        full->files = files;
        full->full_hangul = true;
        request(std::move(full));
        return built;
    });
}

void FontLibrary::install() {
    if (!startup_.valid()) prepare();
    std::unique_ptr<Built> built = startup_.get();
    context_atlas_ = ImGui::GetIO().Fonts;
    if (built) {
        atlas_ = std::move(built->atlas);
        fonts_ = built->fonts;
        ImGui::GetIO().Fonts = atlas_.get();
        ImGui::GetIO().FontDefault = fonts_.body;
    }
}

void FontLibrary::init() {
    prepare();
    install();
}

void FontLibrary::request(std::shared_ptr<const Recipe> recipe) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(recipe);
    if (baking_) return;  // the running baker picks the newest recipe up when it is done
    baking_ = true;
    if (baker_.joinable()) baker_.join();  // finished already: baking_ was false
    baker_ = std::thread([this] { bake_loop(); });
}

void FontLibrary::bake_loop() {
    for (;;) {
        std::shared_ptr<const Recipe> recipe;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                baking_ = false;
                return;
            }
            recipe = std::move(pending_);
        }
        auto built = bake(*recipe);
        // FreeType's glyph bitmaps and the packer's rectangles, tens of megabytes for all Hangul,
        // are free again; without this they would stay resident in this thread's arena.
        return_free_memory();
        std::lock_guard lock(mutex_);
        if (built) finished_ = std::move(built);
    }
}

bool FontLibrary::swap_in_finished_atlas() {
    if (!staged_pixels()) return false;
    install_staged(nullptr);
    return true;
}

std::optional<FontLibrary::Pixels> FontLibrary::staged_pixels() {
    // A frame has been drawn since the last install: nothing points into the previous atlas now.
    if (retired_) {
        retired_.reset();
        return_free_memory();  // its pixels and glyph tables, megabytes on this thread's heap
    }
    if (!staged_) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !finished_) return std::nullopt;
        staged_ = std::move(finished_);
    }
    Pixels pixels;
    unsigned char* alpha = nullptr;
    staged_->atlas->GetTexDataAsAlpha8(&alpha, &pixels.width, &pixels.height);
    pixels.alpha = alpha;
    return pixels;
}

void FontLibrary::install_staged(void* texture) {
    if (!staged_) return;
    retired_ = std::move(atlas_);
    atlas_ = std::move(staged_->atlas);
    fonts_ = staged_->fonts;
    staged_.reset();
    atlas_->SetTexID(texture);
    // With a texture, the pixels live on the GPU: the CPU copy is not needed again.
    if (texture) atlas_->ClearTexData();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts = atlas_.get();
    io.FontDefault = fonts_.body;
}

void FontLibrary::detach() {
    ImGuiIO& io = ImGui::GetIO();
    if (context_atlas_) io.Fonts = context_atlas_;
    io.FontDefault = nullptr;
}

bool FontLibrary::wait_for_background() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!baking_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return swap_in_finished_atlas();
}

void FontLibrary::want_lyric_text(std::string_view text) {
    // Called every frame: the same text as last time costs one comparison.
    if (text == lyric_text_) return;
    lyric_text_ = text;
    std::u32string wanted = codepoints_of(text);
    if (wanted == lyric_chars_) return;
    lyric_chars_ = wanted;
    auto recipe = std::make_shared<Recipe>();
    recipe->files = files_;
    recipe->full_hangul = true;
    recipe->lyric_chars = std::move(wanted);
    request(std::move(recipe));
}

ImFont* FontLibrary::font_for(std::string_view text, float size_px) const {
    for (int i = 0; i < CENTRAL_FONTS; ++i)
        if (size_px == CENTRAL_PX[i] && font_covers(fonts_.central[i], text)) return fonts_.central[i];
    if (size_px > LYRIC_SMALL_PX + 2.0f && font_covers(fonts_.lyric_large, text)) return fonts_.lyric_large;
    if (size_px > BODY_PX + 2.0f && font_covers(fonts_.lyric_small, text)) return fonts_.lyric_small;
    if (size_px > BODY_PX + 8.0f && font_covers(fonts_.lyric_large, text)) return fonts_.lyric_large;
    return fonts_.body;
}
