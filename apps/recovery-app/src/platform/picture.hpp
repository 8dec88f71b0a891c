// Picture decoding for the preview: untrusted bytes from deleted space in, bounded RGBA out.
// Linux decodes with the formats' reference libraries, Windows with WIC; the format always comes
// from the content, never from a name or a detected kind.
#pragma once

#include "kestrel/core/result.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app::picture {

enum class PictureFormat : std::uint8_t { Jpeg, Png, Gif, Tiff, Webp, Bmp };

std::string_view picture_format_text(PictureFormat format);
// From the first bytes only; none for anything that is not one of the six.
std::optional<PictureFormat> sniff_picture_format(std::span<const std::uint8_t> bytes);

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size the header announces, read by us without any library: for decoders (WIC) that may
// allocate from a header before we could ask them. None when the header does not say.
std::optional<PictureSize> announced_size(std::span<const std::uint8_t> bytes,
                                          PictureFormat format);

struct PictureLimits {
    std::uint32_t max_width = 8192;
    std::uint32_t max_height = 8192;
    std::uint64_t max_bytes = 134'217'728; // the decoded RGBA buffer, and each library's own use
};

// The size a decoder announced, checked before anything of its size is allocated.
// The error text names what was exceeded.
Result<std::size_t, std::string> check_picture_size(std::uint64_t width, std::uint64_t height,
                                                    const PictureLimits& limits);

struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
// malloc'd, so a decoder that allocates its own output (stb) hands it over without a copy.
using PixelBuffer = std::unique_ptr<std::uint8_t[], FreeBytes>;
// None when the allocation fails: a failed picture is a note, never an exception.
PixelBuffer allocate_pixels(std::size_t bytes);

struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelBuffer rgba; // width * height * 4 bytes, rows from the top
    // The decoder met damaged data and kept going: what it could not read is filled in.
    bool damaged = false;

    std::span<const std::uint8_t> pixels() const {
        return {rgba.get(), std::size_t{width} * height * 4};
    }
};

// The first frame of a GIF or TIFF; straight (not premultiplied) 8-bit RGBA. The error text
// starts with the format sniffed ("png: ..."), or is "unrecognised picture format".
Result<DecodedPicture, std::string> decode_picture(std::span<const std::uint8_t> bytes,
                                                   const PictureLimits& limits = {});
// The platform's half of decode_picture, for bytes already sniffed as `format`.
Result<DecodedPicture, std::string> decode_known_format(std::span<const std::uint8_t> bytes,
                                                        PictureFormat format,
                                                        const PictureLimits& limits);

// The size that fits the box with the proportions kept; never larger than the picture.
PictureSize fitted_size(PictureSize picture, PictureSize box);

// Each target pixel averages the source pixels whose centres fall inside it; colour is weighted
// by alpha so transparent pixels do not darken the edges. target must not exceed the source.
std::vector<std::uint8_t> downscale_area(std::span<const std::uint8_t> rgba, PictureSize source,
                                         PictureSize target);

} // namespace kestrel::app::picture
