// decode_file on any bytes. The first byte picks the file name's extension (the decoder's probe
// hint); the rest is the file. Whatever the bytes, the result is a track or a one-line message.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "decode/decode_file.h"
#include "fuzz_check.h"

namespace {

const char* const EXTENSIONS[] = {"", ".wav", ".mp3", ".flac", ".ogg", ".m4a", ".au", ".aac"};

// A folder of this run's own; never destroyed, so the clean-up at exit can still name it.
const std::filesystem::path& folder() {
    static const auto* dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tunevox-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        FUZZ_CHECK(made != nullptr);
        return new std::filesystem::path(made);
    }();
    return *dir;
}

struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder(), ignored);
    }
} remove_folder_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto path = folder() / (std::string("input") + EXTENSIONS[data[0] % std::size(EXTENSIONS)]);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data + 1, 1, size - 1, file) == size - 1);
    FUZZ_CHECK(std::fclose(file) == 0);

    auto track = decode_file(path);
    if (track) {
        FUZZ_CHECK(track->left.size() == track->right.size());
        FUZZ_CHECK(track->sample_rate > 0);
        for (size_t i = 0; i < track->left.size(); ++i) {
            FUZZ_CHECK(std::isfinite(track->left[i]) && std::isfinite(track->right[i]));
        }
    } else {
        FUZZ_CHECK(!track.error().empty());
        FUZZ_CHECK(track.error().find('\n') == std::string::npos);
    }
    std::filesystem::remove(path);
    return 0;
}
