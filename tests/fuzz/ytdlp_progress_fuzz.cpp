// The download's progress lines and the error output of a failed run, on any bytes: a percentage
// in 0..100 (or -1), and a one-line message in valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "ytdlp/contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : output_lines(bytes)) {
        const int percent = ytdlp_progress_percent(line);
        FUZZ_CHECK(percent == -1 || (percent >= 0 && percent <= 100));
    }
    const std::string message = ytdlp_failure_text(bytes);
    FUZZ_CHECK(message.rfind("yt-dlp 오류: ", 0) == 0);
    FUZZ_CHECK(message.find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz::is_valid_utf8(message));
    return 0;
}
