// The toolkit context as the program sets it up: no settings file, the light style, the fonts.
#pragma once

#include "fonts.hpp"
#include "gl_textures.hpp"

#include <optional>

struct ImGuiStyle;

namespace kestrel::app {

// The light style with the program's item spacing (10 x 9) and button padding (12 x 7).
void apply_light_style(ImGuiStyle& style);

// On the current context, before the font atlas is built.
AppFonts setup_toolkit(ImGuiIO& io);

// Once the OpenGL 3 renderer is started: the toolkit set up as above, its fonts uploaded into
// `texture` in place of the renderer's default font texture.
AppFonts setup_toolkit_with_font_texture(std::optional<FontTexture>& texture);

} // namespace kestrel::app
