#include "lyrics/unicode_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

std::string to_lower_unicode(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}
