#include "window_setup.hpp"

#include <backends/imgui_impl_opengl3.h>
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

AppFonts setup_toolkit_with_font_texture(std::optional<FontTexture>& texture) {
    // The renderer's own objects come with a font texture of the toolkit's default font: dropped
    // for the program's fonts, which are uploaded in a quarter of the memory.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const AppFonts fonts = setup_toolkit(io);
    texture.emplace(*io.Fonts);
    return fonts;
}

} // namespace kestrel::app
