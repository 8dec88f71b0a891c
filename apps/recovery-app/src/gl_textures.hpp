// Preview textures in the window's OpenGL context: linear filtering, freed when dropped.
#pragma once

#include "app.hpp"

#include <memory>

namespace kestrel::app {

// Upload and free only on the UI thread, while the window's context is current.
std::shared_ptr<TextureUploader> make_gl_texture_uploader();

} // namespace kestrel::app
