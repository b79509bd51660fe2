// decode_lyrics_bytes on any bytes: always well-formed UTF-8 out.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lyrics/lyrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = decode_lyrics_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(fuzz::is_valid_utf8(text));
    return 0;
}
