/*
 * Finds font files through fontconfig: a regular-weight Korean sans face, and a DejaVu Sans face
 * for symbols. Both lookups share a one-time FcInit. Each parses a pattern, applies the
 * configuration's and the default substitutions, then sorts or matches. file_of turns the chosen
 * pattern into its path and face index, and the unique_ptr deleters free fontconfig's patterns and
 * sets.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

std::optional<FontFile> file_of(FcPattern* font) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
    int index = 0;
    // A missing index leaves 0, the file's first face.
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    return FontFile{reinterpret_cast<const char*>(file), index};
}

bool has_korean(FcPattern* font) {
    FcLangSet* langs = nullptr;
    if (FcPatternGetLangSet(font, FC_LANG, 0, &langs) != FcResultMatch || !langs) return false;
    return FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("ko")) == FcLangEqual;
}

bool initialised() {
    // FcInit runs only once; a failure is remembered, and every later lookup returns nothing.
    static const bool ok = FcInit() == FcTrue;
    return ok;
}

}  // namespace

std::optional<FontFile> find_korean_font() {
    if (!initialised()) return std::nullopt;
    // Sorted by fontconfig's preference for a regular sans face with Korean; the first one whose
    // language set really lists Korean wins (a sort also returns near matches without it).
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ko:weight=regular")));
    if (!pattern) return std::nullopt;
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    std::unique_ptr<FcFontSet, FontSetDeleter> set(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!set) return std::nullopt;
    // First pass: only Korean faces no heavier than medium, so a bold face sorted early is
    // skipped.
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        int weight = FC_WEIGHT_REGULAR;
        // A face without a weight counts as regular.
        FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
        if (has_korean(font) && weight <= FC_WEIGHT_MEDIUM)
            if (auto file = file_of(font)) return file;
    }
    // Second pass: any Korean face, whatever its weight.
    for (int i = 0; i < set->nfont; ++i)
        if (has_korean(set->fonts[i]))
            if (auto file = file_of(set->fonts[i])) return file;
    return std::nullopt;
}

std::optional<FontFile> find_symbol_font() {
    if (!initialised()) return std::nullopt;
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:weight=regular")));
    if (!pattern) return std::nullopt;
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    // FcFontMatch gives the closest installed face, which may belong to another family.
    PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match) return std::nullopt;
    return file_of(match.get());
}
