/*
 * Creates the OpenGL textures for candidate previews and for the font atlas; all of these calls
 * need the window's GL context to be current. GlTextureUploader checks the size of an RGBA picture
 * and hands back a GlTexture, which deletes its texture when destroyed. FontTexture uploads the
 * atlas as a single channel that is swizzled to white with alpha, and falls back to RGBA when that
 * fails. It then gives the atlas its texture id and frees the atlas's pixels and font data.
 */
#include "gl_textures.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>
#include <cstdint>
#include <limits>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif
#ifndef GL_R8
#define GL_R8 0x8229 // OpenGL 3.0
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46 // OpenGL 3.3
#endif

namespace kestrel::app {

namespace {

// Bound, with linear filtering; earlier errors cleared so the caller's check sees only its own.
GLuint new_linear_texture() {
    // Drains every queued GL error.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    return texture;
}

class GlTexture final : public PreviewTexture {
  public:
    GlTexture(std::string name, GLuint texture) : name_(std::move(name)), texture_(texture) {}
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;
    ~GlTexture() override { glDeleteTextures(1, &texture_); }
    ImTextureID id() const override {
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture_));
    }

  private:
    std::string name_; // "recovery-preview-{id}": which candidate's picture this is
    GLuint texture_;
};

class GlTextureUploader final : public TextureUploader {
  public:
    std::unique_ptr<PreviewTexture> upload(const std::string& name, std::uint32_t width,
                                           std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) override {
        // Larger sides would turn negative when cast to GLsizei.
        constexpr auto max_side = static_cast<std::uint32_t>(std::numeric_limits<GLsizei>::max());
        if (width == 0 || height == 0 || width > max_side || height > max_side ||
            rgba.size() != std::size_t{width} * height * 4) {
            return nullptr;
        }
        const GLuint texture = new_linear_texture();
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // RGBA rows are always a multiple of four bytes, so the default alignment fits.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width),
                     static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        if (glGetError() != GL_NO_ERROR) {
            glDeleteTextures(1, &texture);
            return nullptr;
        }
        return std::make_unique<GlTexture>(name, texture);
    }
};

} // namespace

std::shared_ptr<TextureUploader> make_gl_texture_uploader() {
    return std::make_shared<GlTextureUploader>();
}

FontTexture::FontTexture(ImFontAtlas& atlas) : atlas_(atlas) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    const GLuint texture = new_linear_texture();
    // Alpha rows are one byte per pixel, so a width such as 1023 would not be a multiple of four.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Reads red, green and blue as one and alpha from the red channel, so the single-channel glyph
    // coverage draws like the RGBA form.
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    // An error here means the swizzle was refused, and the texture is then uploaded as RGBA.
    bool uploaded = glGetError() == GL_NO_ERROR;
    if (uploaded) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        uploaded = glGetError() == GL_NO_ERROR;
    }
    if (!uploaded) {
        // A driver before OpenGL 3.3 has no swizzle: the renderer's own form.
        atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels);
    }
    // Restores the default alignment for later uploads.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    texture_ = texture;
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)));
    // Nothing is baked again: the pixels and the font files go.
    atlas.ClearTexData();
    atlas.ClearInputData();
}

FontTexture::~FontTexture() {
    // Clears the id first, so the atlas no longer names a texture that is about to be deleted.
    atlas_.SetTexID(nullptr);
    GLuint texture = texture_;
    glDeleteTextures(1, &texture);
}

} // namespace kestrel::app
