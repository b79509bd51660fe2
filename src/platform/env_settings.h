#pragma once
// The one place the program reads settings from its environment. Every variable it looks at:
//
//   XDG_DATA_HOME, HOME       where the per-user data folder lies (app_dirs.h)
//   XDG_CONFIG_HOME           where user-dirs.dirs names the music folder takes go to (music_dir.h)
//   PATH                      where programs are looked up by name (program_path.h)
//   TUNEVOX_LYRICS_URL        host of the lyrics service, default "https://lrclib.net"
//   TUNEVOX_RELEASES_URL      host of the yt-dlp release download, default "https://github.com"
//   TUNEVOX_DENO_RELEASES_URL host of the deno release download, default "https://github.com"
//   TUNEVOX_VIDEO_URL         host of the video site's watch address, default "https://www.youtube.com"
//   TUNEVOX_SUPPRESSOR        "speex" selects speexdsp's noise suppressor instead of the network
//   TUNEVOX_ECHO_CANCELLER    "speex" or "webrtc" chooses the echo canceller (echo_canceller.h)
//   TUNEVOX_FRAME_LOG         a file for the window's frame and text log (tests and figures)
//
// Any thread; the program never changes its own environment.

#include <optional>
#include <string>

// The value of an environment variable, or nullopt when it is unset or empty.
std::optional<std::string> env_setting(const char* name);

// The value of an environment variable, or fallback when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);
