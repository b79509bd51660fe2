#pragma once
// The window's four panels, rebuilt every frame in a fixed order: left column (track picker, then
// lyrics controls), right column (mixer, voice and devices, scrolling as a whole), bottom bar
// (playback row) and the central lyrics view. Each panel function draws into its own region and
// acts on the App in the same frame.

struct App;

constexpr float LEFT_PANEL_WIDTH = 310.0f;
constexpr float RIGHT_PANEL_WIDTH = 350.0f;

// The frame update's panel step: adds the four panels in order.
void draw_panels(App& app);

// One function per panel content.
void draw_track_picker(App& app);
void draw_lyrics_controls(App& app);
void draw_mixer_panel(App& app);
void draw_device_settings(App& app);
void draw_playback_row(App& app);
// How many rows the playback controls take in a bar of this inner width: one where everything
// fits beside the narrowest seek bar, else two (buttons, then the time line).
int playback_row_count(float width);
// The playback row's "녹음" toggle, and the right column's last section: the last take.
void draw_record_toggle(App& app);
void draw_recording_section(App& app);
void draw_lyrics_view(App& app);
// The pitch guide: whether the central area shows its strip, the strip itself (between min and max,
// screen coordinates, with the score's level chooser in its corner) and its switch, on the
// microphone switch's line.
bool pitch_guide_shown(const App& app);
void draw_pitch_guide(App& app, struct ImDrawList* list, struct ImVec2 min, struct ImVec2 max);
void draw_pitch_switch(App& app);
// The song folder ("노래 폴더") at the foot of the right column.
void draw_song_folder_section(App& app);
// The reservation list at the foot of the left column.
void draw_queue_panel(App& app);

// The frame update before the panels: job events, dropped files, Space, end-of-song rewind.
// space_pressed is read from ImGui's input when called inside a frame.
bool space_shortcut_pressed();
