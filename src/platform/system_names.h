#pragma once
// Names that differ from one operating system to the next.

// The asset of a yt-dlp release that holds the program for this system.
inline constexpr const char* YTDLP_RELEASE_ASSET = "yt-dlp_linux";

// The asset of a deno release for this system; the program is the archive's entry "deno".
inline constexpr const char* DENO_RELEASE_ASSET = "deno-x86_64-unknown-linux-gnu.zip";
