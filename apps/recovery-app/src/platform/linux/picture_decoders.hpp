// One decoder per format, each over the format's own library; picture.cpp picks by content.
#pragma once

#include "platform/picture.hpp"

namespace kestrel::app::picture {

using DecodeResult = Result<DecodedPicture, std::string>;

DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes, const PictureLimits& limits);
DecodeResult decode_png(std::span<const std::uint8_t> bytes, const PictureLimits& limits);
DecodeResult decode_gif(std::span<const std::uint8_t> bytes, const PictureLimits& limits);
DecodeResult decode_tiff(std::span<const std::uint8_t> bytes, const PictureLimits& limits);
DecodeResult decode_webp(std::span<const std::uint8_t> bytes, const PictureLimits& limits);
DecodeResult decode_bmp(std::span<const std::uint8_t> bytes, const PictureLimits& limits);

} // namespace kestrel::app::picture
