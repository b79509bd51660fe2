#pragma once
// The program settings kept between runs, in "settings.json" in the config folder: the chosen
// devices (by name), the volumes, the echo, the microphone's gate, suppressor, low cut and echo
// canceller, whether the microphone was on, the "inst" checkbox, the PipeWire latency ("지연 시간"),
// whether a new song keeps the key of the last one, the pitch guide's choices and the song folder's
// folders. The App takes a snapshot every frame and writes it when it changed. JSON functions: any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/strict_json.h"

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";

struct ProgramSettings {
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    float bgm_volume = 0.8f;
    float voice_volume = 1.0f;
    float echo_level = 0.3f;
    float echo_interval_ms = 180.0f;
    float echo_repeat = 0.35f;
    float gate_db = -55.0f;
    float denoise = 0.0f;
    bool low_cut = true;
    bool echo_cancel = false;
    bool mic_on = false;
    bool append_inst = true;
    // "지연 시간": frames per graph cycle on PipeWire (one of 64, 128, 256, 512).
    unsigned latency_frames = 128;
    bool keep_key = false;  // "다음 곡에도 유지": a song without a memory starts at the last song's key
    bool pitch_guide = true;             // "음정 가이드 보기"
    std::string score_level = "normal";  // "점수 기준": "easy", "normal" or "hard"
    // The folders of the song folder ("노래 폴더"), as absolute paths in the order they were added.
    std::vector<std::string> song_folders;

    bool operator==(const ProgramSettings&) const = default;
};

std::string settings_to_json(const ProgramSettings& settings);

// The settings of a document written by settings_to_json. A key that is missing keeps its value
// from base; numbers are kept inside their controls' ranges; a field of the wrong type keeps its
// value from base and is counted in skipped. Error: the document is not a JSON object (the
// reader's description).
tl::expected<ProgramSettings, std::string> settings_from_json(std::string_view text,
                                                              const ProgramSettings& base, Skipped& skipped);
