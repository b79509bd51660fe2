/*
 * Builds the AppEnvironment the App runs with on the real system, wiring device listing, engine
 * start, the start-up tool check and hot-plug counts to the platform audio and yt-dlp helpers. The
 * no-memory switch is either the flag among the arguments or the environment setting equal to "1".
 * It leaves the config, state and song library paths unset. kept_config_dir applies the same test
 * without building an environment.
 */
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "platform/audio_devices.h"
#include "platform/app_dirs.h"
#include "platform/config_dirs.h"
#include "platform/env_settings.h"
#include "platform/pipewire_audio.h"
#include "ytdlp/installer.h"
#include "ytdlp/tool_check.h"

AppEnvironment AppEnvironment::system(std::shared_ptr<Waker> waker, std::vector<std::string> args) {
    AppEnvironment env;
    env.list_devices = [] { return ::list_devices(); };
    env.start_engine = [](std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input,
                          const std::optional<std::string>& output) {
        return ::start_engine(std::move(shared), input, output);
    };
    // The start-up check also clears what a killed run left of its downloads.
    env.check_tools = [] {
        sweep_stale_downloads();
        return ::check_tools();
    };
    // Without duplex support, set_latency_frames is left unset.
    if (audio_facility().supports_duplex())
        env.set_latency_frames = [](unsigned frames) { set_pipewire_quantum(frames); };
    env.device_changes = [] { return audio_facility().device_changes(); };
    env.waker = std::move(waker);
    env.devices_after_first_frame = true;
    // "--no-memory" anywhere among the arguments, or TUNEVOX_NO_MEMORY=1: built-in defaults only,
    // nothing read and nothing written.
    const auto flag = std::find(args.begin(), args.end(), NO_MEMORY_FLAG);
    bool no_memory = flag != args.end();
    // Only the first occurrence of the flag is erased, so env.args keeps the other arguments in
    // their order.
    if (no_memory) args.erase(flag);
    if (env_setting("TUNEVOX_NO_MEMORY") == std::optional<std::string>("1")) no_memory = true;
    if (!no_memory) {
        env.config_dir = app_config_dir();
        env.state_dir = app_state_dir();
        env.song_library_file = app_data_dir() / SONG_LIBRARY_FILE_NAME;
    }
    env.args = std::move(args);
    return env;
}

std::optional<std::filesystem::path> AppEnvironment::kept_config_dir(const std::vector<std::string>& args) {
    // Unlike system, this only looks for the flag and leaves args untouched.
    if (std::find(args.begin(), args.end(), NO_MEMORY_FLAG) != args.end()) return std::nullopt;
    if (env_setting("TUNEVOX_NO_MEMORY") == std::optional<std::string>("1")) return std::nullopt;
    return app_config_dir();
}
