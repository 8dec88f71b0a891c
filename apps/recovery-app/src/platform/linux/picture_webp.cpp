// WebP through libwebp: the features first (size, animation), then a decode into our buffer.
#include "platform/linux/picture_decoders.hpp"

#include <webp/decode.h>

namespace kestrel::app::picture {

namespace {

// Gives every VP8StatusCode its own text; any other value falls through to "unknown error".
const char* status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK:
        return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "suspended";
    case VP8_STATUS_USER_ABORT:
        return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data";
    }
    return "unknown error";
}

Unexpected<std::string> webp_error(VP8StatusCode status) {
    return err(std::string(status_text(status)));
}

} // namespace

// Reads the features first, refuses animation and oversized pictures, then decodes straight into a
// buffer allocated here.
DecodeResult decode_webp(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    WebPDecoderConfig config;
    // Returns 0 when the header's ABI version does not match the linked library.
    if (WebPInitDecoderConfig(&config) == 0) {
        return err(std::string("library version mismatch"));
    }
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
    if (status != VP8_STATUS_OK) {
        return webp_error(status);
    }
    // Animated files are refused before any pixel buffer is allocated.
    if (config.input.has_animation != 0) {
        return err(std::string("animated pictures are not previewed"));
    }
    const auto width = static_cast<std::uint32_t>(config.input.width);
    const auto height = static_cast<std::uint32_t>(config.input.height);
    KESTREL_TRY(const std::size_t size, check_picture_size(width, height, limits));
    PixelBuffer pixels = allocate_pixels(size);
    if (!pixels) {
        return err(std::string("out of memory for the picture"));
    }
    config.output.colorspace = MODE_RGBA;
    // libwebp writes into `pixels` rather than a buffer of its own. Rows are width*4 bytes apart:
    // a width of 300 gives 1200.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = static_cast<int>(width * 4);
    config.output.u.RGBA.size = size;
    status = WebPDecode(bytes.data(), bytes.size(), &config);
    // With external memory the free leaves `pixels` alone; it is still returned below.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        return webp_error(status);
    }
    return DecodedPicture{width, height, std::move(pixels)};
}

} // namespace kestrel::app::picture
