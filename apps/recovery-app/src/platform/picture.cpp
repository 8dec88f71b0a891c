// The platform-neutral half of picture decoding: format sniffing, the limits, the fitting.
#include "platform/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrel::app::picture {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic,
                 std::size_t at = 0) {
    if (bytes.size() < at || bytes.size() - at < magic.size()) {
        return false;
    }
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

} // namespace

std::string_view picture_format_text(PictureFormat format) {
    switch (format) {
    case PictureFormat::Jpeg:
        return "jpeg";
    case PictureFormat::Png:
        return "png";
    case PictureFormat::Gif:
        return "gif";
    case PictureFormat::Tiff:
        return "tiff";
    case PictureFormat::Webp:
        return "webp";
    case PictureFormat::Bmp:
        return "bmp";
    }
    return "unknown";
}

std::optional<PictureFormat> sniff_picture_format(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\xFF\xD8\xFF"sv)) {
        return PictureFormat::Jpeg;
    }
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n"sv)) {
        return PictureFormat::Png;
    }
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) {
        return PictureFormat::Gif;
    }
    // Classic TIFF and BigTIFF, both byte orders.
    if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv) ||
        starts_with(bytes, "II+\0"sv) || starts_with(bytes, "MM\0+"sv)) {
        return PictureFormat::Tiff;
    }
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) {
        return PictureFormat::Webp;
    }
    if (starts_with(bytes, "BM"sv)) {
        return PictureFormat::Bmp;
    }
    return std::nullopt;
}

Result<std::size_t, std::string> check_picture_size(std::uint64_t width, std::uint64_t height,
                                                    const PictureLimits& limits) {
    if (width == 0 || height == 0) {
        return err("picture has no pixels (" + std::to_string(width) + "x" +
                   std::to_string(height) + ")");
    }
    if (width > limits.max_width || height > limits.max_height) {
        return err("picture is " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels, above the limit of " + std::to_string(limits.max_width) + "x" +
                   std::to_string(limits.max_height));
    }
    // Both sides are at most 32 bits, so the product cannot wrap.
    const std::uint64_t bytes = width * height * 4;
    if (bytes > limits.max_bytes) {
        return err("picture needs " + std::to_string(bytes) + " bytes, above the limit of " +
                   std::to_string(limits.max_bytes));
    }
    return static_cast<std::size_t>(bytes);
}

PixelBuffer allocate_pixels(std::size_t bytes) {
    return PixelBuffer(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes, 1))));
}

PictureSize fitted_size(PictureSize picture, PictureSize box) {
    if (picture.width <= box.width && picture.height <= box.height) {
        return picture;
    }
    const double ratio = std::min(static_cast<double>(box.width) / picture.width,
                                  static_cast<double>(box.height) / picture.height);
    const auto side = [ratio](std::uint32_t length) {
        const double scaled = std::round(static_cast<double>(length) * ratio);
        return static_cast<std::uint32_t>(std::max(scaled, 1.0));
    };
    return {side(picture.width), side(picture.height)};
}

std::vector<std::uint8_t> downscale_area(std::span<const std::uint8_t> rgba, PictureSize source,
                                         PictureSize target) {
    if (target.width == 0 || target.height == 0 || target.width > source.width ||
        target.height > source.height ||
        rgba.size() != std::size_t{source.width} * source.height * 4) {
        return {};
    }
    // Source pixel x falls into target pixel floor((x + 1/2) * target / source).
    const auto bin = [](std::uint64_t i, std::uint32_t from, std::uint32_t to) {
        return static_cast<std::uint32_t>(((2 * i + 1) * to) / (2 * std::uint64_t{from}));
    };
    std::vector<std::uint32_t> column_bin(source.width);
    std::vector<std::uint64_t> column_count(target.width, 0);
    for (std::uint32_t x = 0; x < source.width; ++x) {
        column_bin[x] = bin(x, source.width, target.width);
        ++column_count[column_bin[x]];
    }

    std::vector<std::uint8_t> out(std::size_t{target.width} * target.height * 4);
    // Per target column: alpha-weighted red, green, blue, then alpha.
    std::vector<std::array<std::uint64_t, 4>> sums(target.width);
    std::uint64_t rows_in_bin = 0;
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* row = rgba.data() + std::size_t{y} * source.width * 4;
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const std::uint8_t* p = row + std::size_t{x} * 4;
            auto& s = sums[column_bin[x]];
            const std::uint64_t a = p[3];
            s[0] += std::uint64_t{p[0]} * a;
            s[1] += std::uint64_t{p[1]} * a;
            s[2] += std::uint64_t{p[2]} * a;
            s[3] += a;
        }
        ++rows_in_bin;
        const std::uint32_t ty = bin(y, source.height, target.height);
        if (y + 1 < source.height && bin(y + 1, source.height, target.height) == ty) {
            continue;
        }
        std::uint8_t* out_row = out.data() + std::size_t{ty} * target.width * 4;
        for (std::uint32_t tx = 0; tx < target.width; ++tx) {
            auto& s = sums[tx];
            const std::uint64_t n = column_count[tx] * rows_in_bin;
            std::uint8_t* q = out_row + std::size_t{tx} * 4;
            q[3] = static_cast<std::uint8_t>((s[3] + n / 2) / n);
            for (std::size_t c = 0; c < 3; ++c) {
                q[c] = s[3] == 0 ? 0 : static_cast<std::uint8_t>((s[c] + s[3] / 2) / s[3]);
            }
            s = {};
        }
        rows_in_bin = 0;
    }
    return out;
}

} // namespace kestrel::app::picture
