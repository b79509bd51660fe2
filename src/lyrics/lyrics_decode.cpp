// Decoding of lyrics file bytes. UTF-8, UTF-16 and EUC-KR follow the decoders browsers use, so
// every malformed sequence becomes exactly one U+FFFD where a browser would show one.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <unicode/ucnv.h>

#include "base/utf8.h"
#include "lyrics/lyrics.h"

namespace {

constexpr char32_t REPLACEMENT = REPLACEMENT_CHARACTER;

// UTF-8 decoding with replacement; *malformed tells whether any replacement happened.
std::string decode_utf8(std::string_view bytes, bool* malformed) {
    *malformed = !is_valid_utf8(bytes);
    return *malformed ? utf8_lossy(bytes) : std::string(bytes);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    char16_t lead_surrogate = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<std::uint8_t>(bytes[i]);
        auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
        auto unit = static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
        if (lead_surrogate != 0) {
            char16_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_utf8(out, REPLACEMENT);  // the lead surrogate stood alone; this unit counts anew
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, unit);
        }
    }
    if (lead_surrogate != 0 || i < bytes.size()) append_utf8(out, REPLACEMENT);
    return out;
}

// EUC-KR two-byte table, indexed by pointer = (lead − 0x81) × 190 + (trail − 0x41); 0 = unmapped.
// The mapping is the Windows code page 949 one, taken from ICU's converter once.
constexpr int EUC_KR_POINTERS = 126 * 190;
using EucKrTable = std::array<char16_t, EUC_KR_POINTERS>;

const EucKrTable& euc_kr_table() {
    static EucKrTable table{};
    static std::once_flag once;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open("windows-949", &status);
        if (U_FAILURE(status) || converter == nullptr) return;  // every pair then decodes to U+FFFD
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        for (int pointer = 0; pointer < EUC_KR_POINTERS; ++pointer) {
            char pair[2] = {static_cast<char>(0x81 + pointer / 190), static_cast<char>(0x41 + pointer % 190)};
            UChar units[4];
            status = U_ZERO_ERROR;
            ucnv_resetToUnicode(converter);
            int32_t length = ucnv_toUChars(converter, units, 4, pair, 2, &status);
            // Only a pair that makes one BMP character outside the private use area is a mapping;
            // the user-defined rows of the code page are not part of the Korean repertoire.
            if (U_SUCCESS(status) && length == 1 && !(units[0] >= 0xE000 && units[0] <= 0xF8FF) &&
                units[0] != 0xFFFD) {
                table[static_cast<size_t>(pointer)] = units[0];
            }
        }
        ucnv_close(converter);
    });
    return table;
}

std::string decode_euc_kr(std::string_view bytes) {
    const EucKrTable& table = euc_kr_table();
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::uint8_t lead = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        if (lead != 0) {
            std::uint8_t first = lead;
            lead = 0;
            char16_t mapped = 0;
            if (b >= 0x41 && b <= 0xFE)
                mapped = table[static_cast<size_t>((first - 0x81) * 190 + (b - 0x41))];
            if (mapped != 0) {
                append_utf8(out, mapped);
                continue;
            }
            append_utf8(out, REPLACEMENT);
            if (b < 0x80) append_utf8(out, b);  // an ASCII byte after a bad lead stands for itself
            continue;
        }
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x81 && b <= 0xFE) {
            lead = b;
        } else {
            append_utf8(out, REPLACEMENT);
        }
    }
    if (lead != 0) append_utf8(out, REPLACEMENT);
    return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string decode_lyrics_bytes(std::string_view bytes) {
    static constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
    if (starts_with(bytes, UTF8_BOM)) bytes.remove_prefix(3);

    bool malformed = false;
    std::string text = decode_utf8(bytes, &malformed);
    if (!malformed) return text;

    if (starts_with(bytes, UTF8_BOM)) return decode_utf8(bytes.substr(3), &malformed);
    if (starts_with(bytes, "\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (starts_with(bytes, "\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    return decode_euc_kr(bytes);
}
