// The toolkit context as the program sets it up: no settings file, the light style, the fonts.
#pragma once

#include "fonts.hpp"

struct ImGuiStyle;

namespace kestrel::app {

// The light style with the program's item spacing (10 x 9) and button padding (12 x 7).
void apply_light_style(ImGuiStyle& style);

// On the current context, before the font atlas is built.
AppFonts setup_toolkit(ImGuiIO& io);

} // namespace kestrel::app
