#include <imgui.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/font_atlas.h"
#include "app/lyrics_view.h"
#include "app/panel_parts.h"
#include "app/panels.h"
#include "app/ui_style.h"
#include "base/utf8.h"
#include "lyrics/lyrics_timing.h"

std::string drawable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool dropped = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        // Beyond the basic plane, the zero-width joiner, the variation selectors, the keycap mark.
        // A symbol no face of the window has (the colour-only emoji of the basic plane, ✨ ⭐):
        // the same. Symbols are in every atlas from the start, so this never flickers.
        const bool symbol = c >= 0x2190 && c <= 0x2BFF;
        const FontLibrary* fonts = ui_fonts();
        const bool missing = symbol && fonts && fonts->fonts().body &&
                             !fonts->fonts().body->FindGlyphNoFallback(static_cast<ImWchar>(c));
        if (c > 0xFFFF || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x20E3 || missing) {
            dropped = true;
            continue;
        }
        if (c == ' ' && dropped && (out.empty() || out.back() == ' ')) continue;
        dropped = false;
        out.append(text.substr(start, i - start));
    }
    while (!out.empty() && out.back() == ' ' && out.size() < text.size() && text.back() != ' ')
        out.pop_back();
    return out;
}

FittedText fit_text(std::string_view text, float start_px, float max_width, float min_px) {
    FontLibrary* fonts = ui_fonts();
    FittedText fitted;
    fitted.size_px = start_px;
    for (;;) {
        fitted.font = fonts ? fonts->font_for(text, fitted.size_px) : ImGui::GetFont();
        fitted.extent =
            fitted.font->CalcTextSizeA(fitted.size_px, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
        if (text.empty() || fitted.extent.x <= max_width || fitted.size_px <= 12.0f ||
            fitted.size_px - 2.0f < min_px)
            return fitted;
        fitted.size_px -= 2.0f;
    }
}

FittedText draw_centred(ImDrawList* list, std::string_view original, float start_px, const ImVec4& colour,
                        float centre_x, float y, float max_width, float clip_width) {
    const std::string shown = drawable_text(original);
    const std::string_view text = shown;
    FittedText fitted = fit_text(text, start_px, max_width);
    ImVec2 pos(centre_x - fitted.extent.x * 0.5f, y);
    ImU32 col = ImGui::GetColorU32(colour);
    if (clip_width < 0.0f) {
        list->AddText(fitted.font, fitted.size_px, pos, col, text.data(), text.data() + text.size());
    } else {
        ImVec4 clip(pos.x, pos.y, pos.x + clip_width, pos.y + fitted.extent.y);
        list->AddText(fitted.font, fitted.size_px, pos, col, text.data(), text.data() + text.size(), 0.0f,
                      &clip);
    }
    return fitted;
}

namespace {

// The width of the first `characters` characters of a fitted text: whole characters measured as laid
// out, and the share of the next one.
float filled_width_px(const FittedText& fitted, std::string_view text, double characters) {
    std::size_t whole = static_cast<std::size_t>(std::max(characters, 0.0));
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < whole; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    auto width_to = [&](std::size_t bytes) {
        return fitted.font->CalcTextSizeA(fitted.size_px, FLT_MAX, 0.0f, text.data(), text.data() + bytes).x;
    };
    const float whole_px = width_to(end);
    if (end >= text.size()) return whole_px;
    std::size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const auto share = static_cast<float>(characters - static_cast<double>(whole));
    return whole_px + (width_to(next) - whole_px) * std::clamp(share, 0.0f, 1.0f);
}

}  // namespace

std::string lyric_text_of(const App& app) {
    std::string text = app.title;
    // The status line (messages with outside text in them) is drawn with the central fonts, which
    // hold these characters too; the busy texts are the program's own and always there.
    if (app.status) text += *app.status;
    if (app.lyrics)
        for (const LyricLine& line : app.lyrics->lines) text += line.text;
    // The countdown between songs shows the next song's title at lyric sizes: asked for while the
    // song before it plays, so the fonts are ready when the countdown begins.
    if (const QueueEntry* next = app.queue.next_playable()) text += next->title + COUNTDOWN_TEXTS;
    return text + "♪";
}

std::vector<std::string> wrap_in_two_lines(std::string_view text, float max_width,
                                           const std::function<float(std::string_view)>& width_of) {
    if (text.empty() || width_of(text) <= max_width) return {std::string(text)};
    // Whole UTF-8 characters only: the byte offsets where a character starts.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    // The longest head that fits (at least one character), broken after its last space if it has one.
    std::size_t lo = 1, hi = starts.size() - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (width_of(text.substr(0, starts[mid])) <= max_width)
            lo = mid;
        else
            hi = mid - 1;
    }
    std::size_t cut = starts[lo];
    if (const std::size_t space = text.substr(0, cut + 1).rfind(' ');
        space != std::string_view::npos && space > 0 && space <= cut)
        cut = space;
    std::string first(text.substr(0, cut));
    std::string_view rest = text.substr(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (width_of(rest) <= max_width) return {first, std::string(rest)};
    // The second line ends in an ellipsis: as much of the rest as fits with it.
    const std::string ELLIPSIS = "…";
    std::vector<std::size_t> rest_starts;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) rest_starts.push_back(i);
    std::size_t keep = 0;  // characters of rest kept
    lo = 0, hi = rest_starts.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        const std::size_t end = mid < rest_starts.size() ? rest_starts[mid] : rest.size();
        if (width_of(std::string(rest.substr(0, end)) + ELLIPSIS) <= max_width)
            lo = mid;
        else
            hi = mid - 1;
    }
    keep = lo;
    const std::size_t end = keep < rest_starts.size() ? rest_starts[keep] : rest.size();
    return {first, std::string(rest.substr(0, end)) + ELLIPSIS};
}

namespace {

// The inner rectangle I of the central area and the lyric block's reference line C.
struct ViewGeometry;

}  // namespace

std::string countdown_numbers(int left_s, int from_s) {
    std::string text;
    for (int n = std::max(from_s, left_s); n >= std::max(left_s, 0); --n) {
        if (!text.empty()) text += ' ';
        text += std::to_string(n);
        text += "…";
    }
    return text;
}

namespace {

// One of the central area's own lines (title, busy, status): shrunk to fit like a lyric line; at
// the smallest size still too wide, it wraps to two lines, the second cut with an ellipsis, and the
// full text shows while the pointer is over it. bottom_up: the lines end where one line would (the
// status line at the foot). Returns nothing; draws into list.
void draw_central_line(ImDrawList* list, const std::string& original, float start_px, const ImVec4& colour,
                       float centre_x, float y, float max_width, bool bottom_up = false,
                       float min_px = 0.0f) {
    const std::string text = drawable_text(original);
    const FittedText fitted = fit_text(text, start_px, max_width, min_px);
    if (fitted.extent.x <= max_width) {
        list->AddText(fitted.font, fitted.size_px, ImVec2(centre_x - fitted.extent.x * 0.5f, y),
                      ImGui::GetColorU32(colour), text.data(), text.data() + text.size());
        return;
    }
    auto width_of = [&](std::string_view part) {
        return fitted.font
            ->CalcTextSizeA(fitted.size_px, FLT_MAX, 0.0f, part.data(), part.data() + part.size())
            .x;
    };
    const std::vector<std::string> lines = wrap_in_two_lines(text, max_width, width_of);
    const float line_height = fitted.extent.y;
    float top = bottom_up ? y - line_height * float(lines.size() - 1) : y;
    const ImU32 col = ImGui::GetColorU32(colour);
    for (const std::string& line : lines) {
        const float w = width_of(line);
        list->AddText(fitted.font, fitted.size_px, ImVec2(centre_x - w * 0.5f, top), col, line.data(),
                      line.data() + line.size());
        top += line_height;
    }
    const ImVec2 min(centre_x - max_width * 0.5f, top - line_height * float(lines.size()));
    if (ImGui::IsMouseHoveringRect(min, ImVec2(centre_x + max_width * 0.5f, top), false))
        ImGui::SetTooltip("%s", text.c_str());
}

struct ViewGeometry {
    float left, right, top, bottom;
    float width;     // W
    float centre_x;  // X
    float c;         // vertical centre of I, less 30
};

// Synced lyrics: the intro countdown before the first line, else five positions around the current
// line, whose text fills with ACCENT from the left while it is sung.
void draw_synced_lyrics(const App& app, ImDrawList* list, const ViewGeometry& g) {
    const std::vector<LyricLine>& lines = app.lyrics->lines;
    const double t = lyrics_time_s(app.shared->position_s.load(), app.lyrics_offset);
    const std::optional<std::size_t> current = current_line_index(lines, t);
    if (!current) {
        if (std::optional<std::uint32_t> n = intro_countdown_s(lines.front().time, t)) {
            std::string countdown = "전주 ";
            countdown += std::to_string(*n);
            countdown += "초";
            draw_centred(list, countdown, 22.0f, ACCENT, g.centre_x, g.c - 58.0f, g.width);
        }
        draw_centred(list, shown_line_text(lines.front()), 30.0f, MUTED, g.centre_x, g.c + 66.0f, g.width);
        return;
    }
    const std::size_t k = *current;
    if (k >= 1)
        draw_centred(list, shown_line_text(lines[k - 1]), 26.0f, MUTED, g.centre_x, g.c - 62.0f, g.width);
    const std::string text = shown_line_text(lines[k]);
    const FittedText fitted = draw_centred(list, text, 46.0f, BRIGHT, g.centre_x, g.c - 8.0f, g.width);
    float fill_px = fitted.extent.x * static_cast<float>(line_fill_progress(lines, k, t));
    if (std::optional<double> characters = word_fill_characters(lines[k], t))
        fill_px = filled_width_px(fitted, text, *characters);
    draw_centred(list, text, 46.0f, ACCENT, g.centre_x, g.c - 8.0f, g.width, fill_px);
    if (k + 1 < lines.size())
        draw_centred(list, shown_line_text(lines[k + 1]), 28.0f, MUTED, g.centre_x, g.c + 78.0f, g.width);
    if (k + 2 < lines.size())
        draw_centred(list, shown_line_text(lines[k + 2]), 22.0f, MUTED, g.centre_x, g.c + 124.0f, g.width);
}

// Plain lyrics: a column the user scrolls; it does not follow the playback position.
void draw_plain_lyrics(const App& app, const ViewGeometry& g) {
    const float top = g.top + 56.0f;
    const float height = std::max(1.0f, (g.bottom - 30.0f) - top);
    ImGui::SetCursorScreenPos(ImVec2(g.left, top));
    if (ImGui::BeginChild("##plain_lyrics", ImVec2(g.width, height))) {
        const float column = ImGui::GetContentRegionAvail().x;
        const char* hint = "싱크 없는 가사예요. 직접 스크롤해 주세요";
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                             std::max(0.0f, (column - ImGui::CalcTextSize(hint).x) * 0.5f));
        ImGui::TextColored(MUTED, "%s", hint);
        vertical_gap(8.0f);
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Every row is as high as a line at 22 points, so only the rows in view are laid out.
        const std::vector<LyricLine>& lines = app.lyrics->lines;
        const float text_height = std::max(fit_text("가", 22.0f, FLT_MAX).extent.y, 22.0f);
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(lines.size()), text_height + ImGui::GetStyle().ItemSpacing.y + 4.0f);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const std::string text = drawable_text(lines[std::size_t(i)].text);
                // A line too wide for the column shrinks, as the synced lines do, rather than wrapping.
                const FittedText fitted = fit_text(text, 22.0f, column);
                const ImVec2 pos = ImGui::GetCursorScreenPos();
                ImGui::Dummy(ImVec2(column, text_height));
                list->AddText(fitted.font, fitted.size_px,
                              ImVec2(pos.x + (column - fitted.extent.x) * 0.5f, pos.y),
                              ImGui::GetColorU32(BRIGHT), text.data(), text.data() + text.size());
                vertical_gap(4.0f);
            }
        }
    }
    ImGui::EndChild();
}

// Between songs: the next reserved song's title, its remembered key, the seconds counting down
// ("5… 4… 3…") and the two ways out, large in the middle of the area in place of the lyrics.
void draw_countdown(App& app, const QueueEntry& next, int left_s, ImDrawList* list, const ViewGeometry& g) {
    draw_centred(list, "다음 곡", 22.0f, MUTED, g.centre_x, g.c - 120.0f, g.width);
    draw_central_line(list, next.title, 30.0f, BRIGHT, g.centre_x, g.c - 88.0f, g.width);
    if (const std::optional<SongSettings> kept = app.remembered_settings(next); kept && kept->key != 0.0f) {
        const std::string key = "기억한 키 " + value_text(kept->key, ValueKind::signed_whole);
        draw_centred(list, key, 18.0f, ACCENT, g.centre_x, g.c - 44.0f, g.width);
    }
    draw_centred(list, countdown_numbers(left_s, COUNTDOWN_FROM_S), 46.0f, ACCENT, g.centre_x, g.c - 10.0f,
                 g.width);
    const ImVec2 button(96.0f, 34.0f);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetCursorScreenPos(ImVec2(g.centre_x - button.x - gap * 0.5f, g.c + 60.0f));
    if (ImGui::Button("취소##countdown", button)) app.cancel_countdown();
    ImGui::SameLine(0.0f, gap);
    if (ImGui::Button("바로 시작##countdown", button)) app.play_next_reserved();
}

}  // namespace

LyricsViewCase lyrics_view_case(const App& app) {
    if (app.lyrics && !app.lyrics->lines.empty())
        return app.lyrics->synced ? LyricsViewCase::synced : LyricsViewCase::plain;
    return app.track ? LyricsViewCase::no_lyrics : LyricsViewCase::nothing;
}

void draw_lyrics_view(App& app) {
    const ImVec2 win_pos = ImGui::GetWindowPos();
    const ImVec2 win_size = ImGui::GetWindowSize();
    // I: the central area shrunk by 28 at the sides and 18 at the top and bottom.
    const float left = win_pos.x + 28.0f, right = win_pos.x + win_size.x - 28.0f;
    const float top = win_pos.y + 18.0f, bottom = win_pos.y + win_size.y - 18.0f;
    const float w = std::max(0.0f, right - left), x = (left + right) * 0.5f;
    ImDrawList* list = ImGui::GetWindowDrawList();

    draw_central_line(list, app.title.empty() ? "반주를 골라 주세요" : app.title, 18.0f, MUTED, x, top, w);
    if (app.busy) {
        std::string busy = *app.busy;
        if (app.download_percent) {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on literal + std::string.
            busy += ' ';
            busy += std::to_string(*app.download_percent);
            busy += '%';
        }
        draw_central_line(list, busy, 15.0f, ACCENT, x, top + 34.0f, w);
    }
    // The status line never gets smaller than the help texts; a long one wraps instead.
    if (app.status) draw_central_line(list, *app.status, 14.0f, ALERT, x, bottom - 24.0f, w, true, SMALL_PX);

    const ViewGeometry g{left, right, top, bottom, w, x, (top + bottom) * 0.5f - 30.0f};
    // The pitch guide between the busy line and the lyrics' previous line.
    if (pitch_guide_shown(app))
        draw_pitch_guide(app, list, ImVec2(left, top + 58.0f), ImVec2(right, g.c - 70.0f));
    if (const std::optional<int> left_s = app.countdown_left_s()) {
        if (const QueueEntry* next = app.queue.next_playable()) {
            draw_countdown(app, *next, *left_s, list, g);
            return;
        }
    }
    switch (lyrics_view_case(app)) {
        case LyricsViewCase::synced:
            draw_synced_lyrics(app, list, g);
            break;
        case LyricsViewCase::plain:
            draw_plain_lyrics(app, g);
            break;
        case LyricsViewCase::no_lyrics:
            draw_centred(list, "가사 없이 불러요 ♪", 30.0f, MUTED, x, g.c, w);
            break;
        case LyricsViewCase::nothing:
            break;
    }
}
