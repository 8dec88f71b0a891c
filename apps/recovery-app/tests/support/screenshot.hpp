// Screenshots of real frames: the program's fonts and style, the real OpenGL 3 renderer, drawn
// into an offscreen framebuffer and written as PNG. Linux only (GLFW for the GL context, Xvfb).
#pragma once

#include "fonts.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::app::test {

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // top row first
    std::size_t colour_count() const;
};

struct ScreenshotRequest {
    int width = 1280;
    int height = 720;
    int warmup_frames = 3; // frames drawn before the one that is kept, so layouts settle
};

// Draws one frame's widgets; called between ImGui::NewFrame() and ImGui::Render() of every frame.
using FrameCallback = std::function<void(const AppFonts& fonts)>;

struct ScreenshotResult {
    Screenshot shot;
    std::string error; // empty on success
};

// A fresh ImGui context set up as the program sets it up, frames drawn at the requested size and
// the last one read back. The context is destroyed before this returns.
ScreenshotResult render_frames(const ScreenshotRequest& request, const FrameCallback& frame);

// Writes the screenshot as PNG; false when the file could not be written.
bool write_png(const Screenshot& shot, const std::filesystem::path& path);

// build/.../apps/recovery-app/screenshots: where the tests leave their pictures.
std::filesystem::path screenshot_folder();

} // namespace kestrel::app::test
