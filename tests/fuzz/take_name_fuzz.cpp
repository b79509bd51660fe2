// take_title_for_file on any title and limit: valid UTF-8 within the limit, with nothing a file
// name cannot hold, no control character and no bidirectional mark or override.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "record/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0];  // 0 … 255 bytes, as file systems allow
    const std::string_view title(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string name = take_title_for_file(title, limit);
    FUZZ_CHECK(name.size() <= limit);
    FUZZ_CHECK(fuzz::is_valid_utf8(name));
    FUZZ_CHECK(name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string::npos);
    for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068",
                             "\u2069", "\u200E", "\u200F", "\u061C", "\u0085", "\x7f"})
        FUZZ_CHECK(name.find(mark) == std::string::npos);
    for (char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(name.empty() || (name.back() != ' ' && name.back() != '.'));
    return 0;
}
