#pragma once
// Finds the font files the window uses: a Korean-capable face, and a fallback face for symbols
// (arrows, notes) that Korean fonts often lack. Linux: fontconfig. UI thread, at start-up.

#include <filesystem>
#include <optional>

struct FontFile {
    std::filesystem::path path;
    int face_index = 0;  // for collections (.ttc)
};

// The first font whose language set really has Korean; regular weight preferred.
std::optional<FontFile> find_korean_font();
// A general sans-serif face with wide symbol coverage, used to fill glyphs the Korean face lacks.
std::optional<FontFile> find_symbol_font();
