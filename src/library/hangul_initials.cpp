#include "library/hangul_initials.h"

#include "base/utf8.h"

namespace {

constexpr char32_t SYLLABLE_FIRST = 0xAC00;          // 가
constexpr char32_t SYLLABLE_LAST = 0xD7A3;           // 힣
constexpr char32_t SYLLABLES_PER_INITIAL = 21 * 28;  // medial vowels × finals (incl. none)

// The 19 initial consonants in the order of the syllable block, as compatibility jamo.
constexpr char32_t INITIAL_JAMO[19] = {0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141,
                                       0x3142, 0x3143, 0x3145, 0x3146, 0x3147, 0x3148, 0x3149,
                                       0x314A, 0x314B, 0x314C, 0x314D, 0x314E};

// Compatibility consonants ㄱ..ㅎ, including the clusters that only occur as finals (ㄳ, ㄺ…),
// which a phone keyboard can also produce.
bool is_compat_consonant(char32_t c) {
    return c >= 0x3131 && c <= 0x314E;
}
// Compatibility jamo as a whole: consonants and vowels (ㅏ..ㅣ).
bool is_compat_jamo(char32_t c) {
    return c >= 0x3131 && c <= 0x3163;
}

}  // namespace

std::string hangul_initials(std::string_view text) {
    std::string out;
    bool in_other = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = decode_code_point(text, i);
        if (c && is_white_space(*c)) continue;
        if (c && *c >= SYLLABLE_FIRST && *c <= SYLLABLE_LAST) {
            append_utf8(out, INITIAL_JAMO[(*c - SYLLABLE_FIRST) / SYLLABLES_PER_INITIAL]);
            in_other = false;
        } else if (c && is_compat_jamo(*c)) {
            append_utf8(out, *c);
            in_other = false;
        } else if (!in_other) {
            out += '|';
            in_other = true;
        }
    }
    return out;
}

bool is_initials_query(std::string_view text) {
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = decode_code_point(text, i);
        if (!c) return false;
        if (is_white_space(*c)) continue;
        if (!is_compat_consonant(*c)) return false;
        any = true;
    }
    return any;
}

std::string without_white_space(std::string_view text) {
    std::string out;
    for (const auto& word : split_unicode_space(text)) out += word;
    return out;
}
