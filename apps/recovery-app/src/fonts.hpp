// The fonts of the window: one per size and weight, each with Hangul and the merged symbols.
#pragma once

struct ImFont;
struct ImGuiIO;

namespace kestrel::app {

struct AppFonts {
    ImFont* body = nullptr;
    ImFont* strong = nullptr;
    ImFont* large = nullptr; // 18 points
    ImFont* large_strong = nullptr;
    ImFont* heading = nullptr; // 24 points
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

inline constexpr float body_font_size = 16.0f;
inline constexpr float large_font_size = 18.0f;
inline constexpr float heading_font_size = 24.0f;
inline constexpr float small_font_size = 13.0f;
inline constexpr float mono_font_size = 15.0f;

// Adds the fonts to the atlas of the current context (not built yet). A font file that cannot be
// read leaves the toolkit's default font in its place.
AppFonts load_fonts(ImGuiIO& io);

} // namespace kestrel::app
