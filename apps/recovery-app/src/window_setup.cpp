#include "window_setup.hpp"

#include <imgui.h>

namespace kestrel::app {

void apply_light_style(ImGuiStyle& style) {
    ImGui::StyleColorsLight(&style);
    style.ItemSpacing = ImVec2(10.0f, 9.0f);
    // Buttons take their padding from the frame padding.
    style.FramePadding = ImVec2(12.0f, 7.0f);
}

AppFonts setup_toolkit(ImGuiIO& io) {
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    apply_light_style(ImGui::GetStyle());
    return load_fonts(io);
}

} // namespace kestrel::app
