// PNG through libspng, with its image and chunk limits set before the header is read.
#include "platform/linux/picture_decoders.hpp"

#include <spng.h>

namespace kestrel::app::picture {

namespace {

// Ancillary chunks (text, ICC profiles) are never shown; this bounds what spng keeps of them.
constexpr std::size_t max_chunk_bytes = 8u << 20;
constexpr std::size_t max_chunk_cache = 16u << 20;

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string spng_text(int code) {
    return spng_strerror(code);
}

} // namespace

DecodeResult decode_png(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
    if (!ctx) {
        return err(std::string("cannot create a decoder"));
    }
    int rc = spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
    if (rc == 0) {
        rc = spng_set_chunk_limits(ctx.get(), max_chunk_bytes, max_chunk_cache);
    }
    if (rc == 0) {
        rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    }
    spng_ihdr header{};
    if (rc == 0) {
        rc = spng_get_ihdr(ctx.get(), &header);
    }
    if (rc != 0) {
        // A picture above the limits ends here, refused by spng itself.
        return err(spng_text(rc));
    }
    KESTREL_TRY(const std::size_t size, check_picture_size(header.width, header.height, limits));
    std::size_t decoded_size = 0;
    rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &decoded_size);
    if (rc != 0) {
        return err(spng_text(rc));
    }
    if (decoded_size != size) {
        return err(std::string("unexpected decoded size"));
    }
    PixelBuffer pixels = allocate_pixels(size);
    if (!pixels) {
        return err(std::string("out of memory for the picture"));
    }
    rc = spng_decode_image(ctx.get(), pixels.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (rc != 0) {
        return err(spng_text(rc));
    }
    return DecodedPicture{header.width, header.height, std::move(pixels)};
}

} // namespace kestrel::app::picture
