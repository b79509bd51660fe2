// The release checksum list reader on any bytes: nothing, or 64 lower-case hex digits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/system_names.h"
#include "ytdlp/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    const std::string digest = release_checksum_for(list, YTDLP_RELEASE_ASSET);
    if (digest.empty()) return 0;
    FUZZ_CHECK(digest.size() == 64);
    for (char ch : digest) FUZZ_CHECK((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    return 0;
}
