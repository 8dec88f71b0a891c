// The native window and its run loop: the GLFW and OpenGL 3 backends on Linux, Win32 and WGL on
// Windows.
#pragma once

#include "frame_input.hpp"

#include <optional>

namespace kestrel::app {

inline constexpr const char* window_title = "Recovery Zerith";
inline constexpr int window_width = 1280; // inner size
inline constexpr int window_height = 720;
inline constexpr int window_min_width = 980;
inline constexpr int window_min_height = 640;

// Opens the window and runs frames until it closes. Returns the process exit code; a failure has
// been written to standard error as "Error: ..." by then.
int run_window();

// The shortcut keys the frame loop knows, from the backend's key codes.
std::optional<ShortcutKey> shortcut_key_from_native(int key);

} // namespace kestrel::app
