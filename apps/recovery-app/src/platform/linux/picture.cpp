/*
 * Sends picture bytes to the decoder for the format already recognised, passing each decoder the
 * same size limits.
 */
#include "platform/linux/picture_decoders.hpp"

namespace kestrel::app::picture {

Result<DecodedPicture, std::string> decode_known_format(std::span<const std::uint8_t> bytes,
                                                        PictureFormat format,
                                                        const PictureLimits& limits) {
    switch (format) {
    case PictureFormat::Jpeg:
        return decode_jpeg(bytes, limits);
    case PictureFormat::Png:
        return decode_png(bytes, limits);
    case PictureFormat::Gif:
        return decode_gif(bytes, limits);
    case PictureFormat::Tiff:
        return decode_tiff(bytes, limits);
    case PictureFormat::Webp:
        return decode_webp(bytes, limits);
    case PictureFormat::Bmp:
        // Bmp leaves the switch for the call below, which also takes any format value outside the
        // named cases, so every path returns a result.
        break;
    }
    return decode_bmp(bytes, limits);
}

} // namespace kestrel::app::picture
