// The fonts of the window: one per size and weight, each with Hangul and the merged symbols.
#pragma once

struct ImFont;
struct ImGuiIO;

namespace kestrel::app {

struct AppFonts {
    ImFont* body = nullptr;
    ImFont* strong = nullptr;
    ImFont* large = nullptr;   // 18 points
    ImFont* heading = nullptr; // 24 points
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

// Adds the fonts to the atlas of the current context (not built yet). A font file that cannot be
// read leaves the toolkit's default font in its place.
AppFonts load_fonts(ImGuiIO& io);

} // namespace kestrel::app
