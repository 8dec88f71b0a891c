// Preview textures in the window's OpenGL context: linear filtering, freed when dropped.
#pragma once

#include "app.hpp"

#include <memory>

namespace kestrel::app {

// Upload and free only on the UI thread, while the window's context is current.
std::shared_ptr<TextureUploader> make_gl_texture_uploader();

// The font atlas as the window's texture: built as 8-bit coverage and uploaded as one channel
// that reads as white with that alpha, where the renderer would convert it to RGBA (four times
// the memory, in the process and in the driver). Its pixels are freed once uploaded. Made after
// the renderer's own objects (and their font texture) are created and dropped, and freed before
// the renderer shuts down.
class FontTexture {
  public:
    explicit FontTexture(ImFontAtlas& atlas);
    FontTexture(const FontTexture&) = delete;
    FontTexture& operator=(const FontTexture&) = delete;
    ~FontTexture();

  private:
    ImFontAtlas& atlas_;
    unsigned int texture_ = 0;
};

} // namespace kestrel::app
