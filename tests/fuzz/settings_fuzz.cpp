// settings_from_json on any file: settings inside their controls' ranges (whatever was skipped) or
// a one-line description; what it reads survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "session/program_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Skipped skipped;
    auto read = settings_from_json(std::string_view(reinterpret_cast<const char*>(data), size),
                                   ProgramSettings{}, skipped);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        FUZZ_CHECK(read.error().find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(skipped.count == 0 || !skipped.first.empty());
    const ProgramSettings& s = *read;
    FUZZ_CHECK(s.bgm_volume >= 0.0f && s.bgm_volume <= 1.5f);
    FUZZ_CHECK(s.voice_volume >= 0.0f && s.voice_volume <= 3.0f);
    FUZZ_CHECK(s.echo_level >= 0.0f && s.echo_level <= 1.0f);
    FUZZ_CHECK(s.echo_interval_ms >= 40.0f && s.echo_interval_ms <= 500.0f);
    FUZZ_CHECK(s.echo_repeat >= 0.0f && s.echo_repeat <= 0.85f);
    FUZZ_CHECK(s.gate_db >= -80.0f && s.gate_db <= -20.0f);
    FUZZ_CHECK(s.denoise >= 0.0f && s.denoise <= 1.0f);
    Skipped again;
    auto reread = settings_from_json(settings_to_json(s), ProgramSettings{}, again);
    FUZZ_CHECK(reread && *reread == s && again.count == 0);
    return 0;
}
