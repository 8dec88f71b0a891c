#include "fonts.hpp"

#include <imgui.h>

namespace kestrel::app {

AppFonts load_fonts(ImGuiIO& io) {
    ImFont* font = io.Fonts->AddFontDefault();
    return AppFonts{font, font, font, font, font, font};
}

} // namespace kestrel::app
