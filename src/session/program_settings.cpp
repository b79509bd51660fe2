/*
 * Converts ProgramSettings to and from the JSON settings file. settings_to_json writes every field
 * with a version number; settings_from_json starts from a caller-given base and overwrites only
 * keys that are present and well-typed, so a missing key keeps the base value and a wrongly typed
 * one is recorded in skipped and keeps it too. Only text that fails strict parsing or is not an
 * object fails as a whole.
 */
#include "session/program_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/pipewire_audio.h"
#include "session/strict_json.h"

using json = nlohmann::json;

namespace {

// "\"key\"" for messages.
std::string quoted(const char* key) {
    // Wraps the key in double quotes, so bgm_volume becomes "bgm_volume" and skipped messages name
    // the key as it appears in the file.
    std::string text(1, '"');
    text += key;
    text += '"';
    return text;
}

}  // namespace

std::string settings_to_json(const ProgramSettings& s) {
    json doc = {
        {"version", 1},
        {"input_device", s.input_device ? json(*s.input_device) : json(nullptr)},
        {"output_device", s.output_device ? json(*s.output_device) : json(nullptr)},
        {"bgm_volume", s.bgm_volume},
        {"voice_volume", s.voice_volume},
        {"echo_level", s.echo_level},
        {"echo_interval_ms", s.echo_interval_ms},
        {"echo_repeat", s.echo_repeat},
        {"gate_db", s.gate_db},
        {"denoise", s.denoise},
        {"low_cut", s.low_cut},
        {"echo_cancel", s.echo_cancel},
        {"mic_on", s.mic_on},
        {"append_inst", s.append_inst},
        {"latency_frames", s.latency_frames},
        {"keep_key", s.keep_key},
        {"pitch_guide", s.pitch_guide},
        {"score_level", s.score_level},
        {"song_folders", s.song_folders},
    };
    // Indented by two spaces and ended with a newline; an unset device is written as null, which
    // reading turns back into an unset field.
    return doc.dump(2) + "\n";
}

tl::expected<ProgramSettings, std::string> settings_from_json(std::string_view text,
                                                              const ProgramSettings& base, Skipped& skipped) {
    auto doc = parse_strict_json(text);
    if (!doc) return tl::unexpected(doc.error());
    if (!doc->is_object()) return tl::unexpected(std::string("the settings are not an object"));
    const json& j = *doc;
    ProgramSettings s = base;
    auto device = [&](const char* key, std::optional<std::string>& field) {
        if (!j.contains(key)) return;
        // null clears the field and a string sets it; any other type leaves the field as base had
        // it.
        if (j[key].is_null()) {
            field.reset();
        } else if (j[key].is_string()) {
            field = j[key].get<std::string>();
        } else {
            skipped.add(quoted(key) + " is not a text");
        }
    };
    // Out-of-range values are clamped, not skipped: bgm_volume 2.0 with range 0..1.5 reads as 1.5,
    // and echo_interval_ms 10 reads as 40.
    auto number = [&](const char* key, float& field, float lo, float hi) {
        if (!j.contains(key)) return;
        if (!j[key].is_number()) {
            skipped.add(quoted(key) + " is not a number");
            return;
        }
        // Clamped as a double: a huge number does not fit a float.
        field = float(std::clamp(j[key].get<double>(), double(lo), double(hi)));
    };
    auto flag = [&](const char* key, bool& field) {
        if (!j.contains(key)) return;
        if (!j[key].is_boolean()) {
            skipped.add(quoted(key) + " is not true or false");
            return;
        }
        field = j[key].get<bool>();
    };
    auto folders = [&](const char* key, std::vector<std::string>& field) {
        if (!j.contains(key)) return;
        const json& list = j[key];
        // One non-string or empty entry rejects the whole list and keeps the base folders; an
        // empty array is accepted and gives no folders.
        if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& e) {
                return e.is_string() && !e.get<std::string>().empty();
            })) {
            skipped.add(quoted(key) + " is not a list of paths");
            return;
        }
        field = list.get<std::vector<std::string>>();
    };
    device("input_device", s.input_device);
    device("output_device", s.output_device);
    number("bgm_volume", s.bgm_volume, 0.0f, 1.5f);
    number("voice_volume", s.voice_volume, 0.0f, 3.0f);
    number("echo_level", s.echo_level, 0.0f, 1.0f);
    number("echo_interval_ms", s.echo_interval_ms, 40.0f, 500.0f);
    number("echo_repeat", s.echo_repeat, 0.0f, 0.85f);
    number("gate_db", s.gate_db, -80.0f, -20.0f);
    number("denoise", s.denoise, 0.0f, 1.0f);
    flag("low_cut", s.low_cut);
    flag("echo_cancel", s.echo_cancel);
    flag("mic_on", s.mic_on);
    flag("append_inst", s.append_inst);
    // Clamped as a double to 0..100000 before the unsigned conversion, so -5 becomes 0 rather than
    // wrapping, then handed to nearest_quantum_choice.
    if (j.contains("latency_frames")) {
        if (!j["latency_frames"].is_number())
            skipped.add(quoted("latency_frames") + " is not a number");
        else
            s.latency_frames = nearest_quantum_choice(
                unsigned(std::clamp(j["latency_frames"].get<double>(), 0.0, 100000.0)));
    }
    flag("keep_key", s.keep_key);
    flag("pitch_guide", s.pitch_guide);
    if (j.contains("score_level")) {
        const json& level = j["score_level"];
        // Only these three exact strings are accepted; any other value, including a different
        // letter case, is skipped.
        if (level.is_string() && (level == "easy" || level == "normal" || level == "hard"))
            s.score_level = level.get<std::string>();
        else
            skipped.add(quoted("score_level") + " is not easy, normal or hard");
    }
    folders("song_folders", s.song_folders);
    return s;
}
