// BMP through stb_image from libstb-dev, compiled here with its BMP reader only, so no other
// format's code is reachable from candidate bytes. stb reads past the end as zeros, so a file
// too short for its own pixel rows is refused first.
#include "kestrel/core/bytes.hpp"
#include "platform/linux/picture_decoders.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 8192
#include <stb/stb_image.h>

namespace kestrel::app::picture {

namespace {

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

// The end of the pixel rows of an uncompressed BMP, or none when the header does not say.
std::optional<std::uint64_t> pixel_rows_end(std::span<const std::uint8_t> b) {
    using core::le16;
    using core::le32;
    if (b.size() < 26) {
        return std::nullopt;
    }
    const std::uint64_t data_offset = le32(b, 10);
    const std::uint32_t header_size = le32(b, 14);
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t bits = 0;
    if (header_size == 12) {
        width = le16(b, 18);
        height = le16(b, 20);
        bits = le16(b, 24);
    } else {
        if (b.size() < 34) {
            return std::nullopt;
        }
        const auto w = static_cast<std::int32_t>(le32(b, 18));
        const auto h = static_cast<std::int32_t>(le32(b, 22));
        const std::uint32_t compression = le32(b, 30);
        if (compression != bi_rgb && compression != bi_bitfields &&
            compression != bi_alphabitfields) {
            return std::nullopt;
        }
        // Negative height is a top-down picture; sizes are widened before negating.
        width = static_cast<std::uint64_t>(std::abs(std::int64_t{w}));
        height = static_cast<std::uint64_t>(std::abs(std::int64_t{h}));
        bits = le16(b, 28);
    }
    const std::uint64_t row_bytes = (bits * width + 31) / 32 * 4;
    return data_offset + row_bytes * height;
}

} // namespace

DecodeResult decode_bmp(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        return err(std::string("file too large"));
    }
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0) {
        return err(std::string(stbi_failure_reason()));
    }
    // stb's info keeps the sign of a top-down picture's height; its loader does not.
    const auto side = [](int v) { return static_cast<std::uint64_t>(std::abs(std::int64_t{v})); };
    KESTREL_TRY(const std::size_t size, check_picture_size(side(width), side(height), limits));
    if (const auto end = pixel_rows_end(bytes); end && *end > bytes.size()) {
        return err(std::string("pixel data is cut short"));
    }
    PixelBuffer pixels(stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4));
    if (!pixels) {
        return err(std::string(stbi_failure_reason()));
    }
    const auto decoded = check_picture_size(static_cast<std::uint64_t>(width),
                                            static_cast<std::uint64_t>(height), limits);
    if (!decoded || *decoded != size) {
        return err(std::string("header changed between reads"));
    }
    return DecodedPicture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          std::move(pixels)};
}

} // namespace kestrel::app::picture
