// What the window hands each frame: the shortcut keys pressed since the last frame.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel::app {

enum class ShortcutKey : std::uint8_t { F5, O, S, F, A, Escape };

struct KeyPress {
    ShortcutKey key = ShortcutKey::F5;
    bool ctrl = false; // the command modifier (Ctrl on Windows and Linux)
    bool shift = false;
};

struct FrameInput {
    std::vector<KeyPress> keys; // key-press events of this frame, auto-repeat included
};

struct FrameOutput {
    // Work is pending, or a panel needs another frame to settle: draw again soon even without
    // input.
    bool wake_after_100ms = false;
};

} // namespace kestrel::app
