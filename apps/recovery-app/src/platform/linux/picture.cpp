#include "platform/linux/picture_decoders.hpp"

namespace kestrel::app::picture {

Result<DecodedPicture, std::string> decode_picture(std::span<const std::uint8_t> bytes,
                                                   const PictureLimits& limits) {
    const auto format = sniff_picture_format(bytes);
    if (!format) {
        return err(std::string("unrecognised picture format"));
    }
    auto decoded = [&] {
        switch (*format) {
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
            break;
        }
        return decode_bmp(bytes, limits);
    }();
    if (!decoded) {
        return err(std::string(picture_format_text(*format)) + ": " + decoded.error());
    }
    return decoded;
}

} // namespace kestrel::app::picture
