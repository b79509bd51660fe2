#pragma once
// Names that differ from one operating system to the next.

// The asset of a yt-dlp release that holds the program for this system.
inline constexpr const char* YTDLP_RELEASE_ASSET = "yt-dlp_linux";
