// user_dirs_entry on any user-dirs.dirs text: nothing, or an absolute path under nothing but what
// the line said (no line break, no NUL).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/music_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto entry = user_dirs_entry(text, "XDG_MUSIC_DIR", "/home/user");
    if (!entry) return 0;
    const std::string path = entry->string();
    FUZZ_CHECK(entry->is_absolute());
    FUZZ_CHECK(path.find('\n') == std::string::npos);
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    return 0;
}
