// The platform-neutral half of picture decoding: format sniffing, the limits, the fitting.
#include "platform/picture.hpp"

#include "kestrel/core/bytes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrel::app::picture {

namespace {

// False when fewer than at + magic.size() bytes exist; the size is tested in two steps so that
// adding at to magic.size() can never wrap.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at || bytes.size() - at < magic.size()) {
        return false;
    }
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Big-endian 16-bit read of the bytes at at and at + 1, widened to 32 bits so that be32 can shift
// it by 16; for example, 01 2C gives 300. The caller must have checked that both bytes exist.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 8 | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return be16(b, at) << 16 | be16(b, at + 2);
}
// Little-endian 24-bit read, as in WebP's VP8X canvas fields; for example, 3F 01 00 gives 319.
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16;
}

// The first frame header (SOFn) after the segments before it.
std::optional<PictureSize> jpeg_size(std::span<const std::uint8_t> b) {
    // Starts after the two-byte start-of-image marker that sniffing already matched; four bytes
    // are needed to read a marker and its length.
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) {
            return std::nullopt;
        }
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        const std::size_t length = be16(b, at + 2);
        // SOF0 to SOF15, except C4, C8 and CC, which share the range but carry no frame header.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The frame header holds the height at at + 5 and the width at at + 7, so nine bytes
            // from the marker must exist; PictureSize takes the width first.
            if (length < 7 || at + 9 > b.size()) {
                return std::nullopt;
            }
            return PictureSize{be16(b, at + 7), be16(b, at + 5)};
        }
        // The length counts its own two bytes, so a value below 2 is malformed; otherwise the step
        // below skips the marker and the whole segment.
        if (length < 2) {
            return std::nullopt;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// Whether the segments run from the start marker to the end marker (EOI) with nothing in the
// entropy-coded data but its own stuffing and restart markers: data overwritten by zeros loses
// the end marker, data overwritten by another file brings that file's markers.
bool jpeg_structure_whole(std::span<const std::uint8_t> b) {
    // Walks from just after FF D8 and returns true only on reaching FF D9; any byte out of place,
    // or running off the end, gives false.
    std::size_t at = 2;
    while (at + 2 <= b.size()) {
        if (b[at] != 0xFF) {
            return false;
        }
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xD9) {
            return true;
        }
        if (marker == 0xD8 || marker == 0x00) {
            return false; // a second image start, or stuffing outside entropy data
        }
        // 01 and the restart markers D0 to D7 have no length field, so only their two marker bytes
        // are skipped.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (at + 4 > b.size()) {
            return false;
        }
        const std::size_t length = be16(b, at + 2);
        if (length < 2) {
            return false;
        }
        // A start-of-scan (DA) header is skipped like any other segment, but the entropy-coded
        // data after it has no length and has to be scanned byte by byte below.
        at += 2 + length;
        if (marker != 0xDA) {
            continue;
        }
        // Entropy-coded data up to the next marker.
        while (at + 1 < b.size() &&
               (b[at] != 0xFF || b[at + 1] == 0x00 || (b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7))) {
            // FF 00 is stuffing and FF D0 to D7 are restarts, both stepped over as pairs; the scan
            // stops at the first other FF xx, which the outer loop then judges. For example, 12 FF
            // 00 FF D3 34 FF D9 advances by 1, 2, 2, 1 and stops at FF D9.
            at += b[at] == 0xFF ? std::size_t{2} : std::size_t{1};
        }
    }
    // Ran out of bytes without meeting the end marker.
    return false;
}

// Width and length tags of the first directory, classic or BigTIFF, either byte order.
std::optional<PictureSize> tiff_size(std::span<const std::uint8_t> b) {
    // 'M' means big-endian and anything else little-endian. announced_size has already ensured
    // eight bytes, enough for the classic header's reads at 2 and 4.
    const bool big_endian = b[0] == 'M';
    const auto u16 = [&](std::uint64_t at) -> std::uint64_t {
        return big_endian ? be16(b, at) : core::le16(b, at);
    };
    const auto u32 = [&](std::uint64_t at) -> std::uint64_t {
        return big_endian ? be32(b, at) : core::le32(b, at);
    };
    const auto u64 = [&](std::uint64_t at) {
        return big_endian ? u32(at) << 32 | u32(at + 4) : u32(at) | u32(at + 4) << 32;
    };
    // Version 43 is BigTIFF, with a 16-byte header and a 64-bit first-directory offset at byte 8;
    // any other value is read as classic, with a 32-bit offset at byte 4.
    const bool bigtiff = u16(2) == 43;
    if (bigtiff && b.size() < 16) {
        return std::nullopt;
    }
    const std::uint64_t directory = bigtiff ? u64(8) : u32(4);
    // A BigTIFF directory begins with an 8-byte entry count and uses 20-byte entries; a classic
    // one uses a 2-byte count and 12-byte entries.
    const std::uint64_t count_size = bigtiff ? 8 : 2;
    const std::uint64_t entry_size = bigtiff ? 20 : 12;
    // The bounds are compared by subtraction, so a huge offset from damaged data cannot wrap the
    // test.
    if (directory > b.size() || b.size() - directory < count_size) {
        return std::nullopt;
    }
    const std::uint64_t count = bigtiff ? u64(directory) : u16(directory);
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = directory + count_size + i * entry_size;
        // The first entry past the end stops the loop, so a wild count costs no more steps than
        // the bytes can hold entries.
        if (entry > b.size() || b.size() - entry < entry_size) {
            break;
        }
        const std::uint64_t tag = u16(entry);
        const std::uint64_t type = u16(entry + 2);
        // The value field follows the tag, type and count: 8 bytes into a classic entry, 12 into a
        // BigTIFF one.
        const std::uint64_t value_at = entry + (bigtiff ? 12 : 8);
        // SHORT (3), LONG (4) or LONG8 (16), held in the entry itself.
        const std::optional<std::uint64_t> value = type == 3   ? std::optional(u16(value_at))
                                                   : type == 4 ? std::optional(u32(value_at))
                                                   : type == 16 && bigtiff
                                                       ? std::optional(u64(value_at))
                                                       : std::nullopt;
        // 256 is the width tag and 257 the length tag. When a tag repeats, the last entry wins,
        // and an entry of an unreadable type clears a value an earlier entry set.
        if (tag == 256) {
            width = value;
        } else if (tag == 257) {
            height = value;
        }
    }
    // A missing side gives none, so decode_picture skips its early check. A side above 32 bits is
    // reported as UINT32_MAX by UINT32_MAX, so the limit check still refuses it rather than a
    // truncated value slipping through.
    if (!width || !height || *width > UINT32_MAX || *height > UINT32_MAX) {
        return width && height ? std::optional(PictureSize{UINT32_MAX, UINT32_MAX}) : std::nullopt;
    }
    return PictureSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

// The canvas of an extended file, else the size in the one bitstream's own header.
std::optional<PictureSize> webp_size(std::span<const std::uint8_t> b) {
    // 30 bytes cover the furthest field read below: the VP8 height, which ends at byte 30.
    if (b.size() < 30) {
        return std::nullopt;
    }
    if (starts_with(b, "VP8X", 12)) {
        // VP8X stores the canvas sides minus one; stored values of 1919 and 1079 give 1920 by
        // 1080.
        return PictureSize{le24(b, 24) + 1, le24(b, 27) + 1};
    }
    // A lossless stream starts with the signature byte 2F, followed by 14 bits of width minus one
    // and 14 bits of height minus one; 0x3FFF in the low bits gives a width of 16384.
    if (starts_with(b, "VP8L", 12) && b[20] == 0x2F) {
        const std::uint32_t bits = core::le32(b, 21);
        return PictureSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    // A lossy keyframe has the start code 9D 01 2A, then 16-bit sides whose top two bits are
    // masked off, leaving 14 bits.
    if (starts_with(b, "VP8 ", 12) && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A) {
        return PictureSize{core::le16(b, 26) & 0x3FFFu, core::le16(b, 28) & 0x3FFFu};
    }
    return std::nullopt;
}

std::optional<PictureSize> bmp_size(std::span<const std::uint8_t> b) {
    if (b.size() < 26) {
        return std::nullopt;
    }
    // A 12-byte info header holds 16-bit sides at 18 and 20; any other header size is read as
    // signed 32-bit sides at 18 and 22.
    if (core::le32(b, 14) == 12) {
        return PictureSize{core::le16(b, 18), core::le16(b, 20)};
    }
    // A negative height is a top-down picture.
    const auto side = [&](std::size_t at) {
        const auto v = static_cast<std::int32_t>(core::le32(b, at));
        // The value is widened to 64 bits before abs, so the most negative value, -2147483648,
        // becomes 2147483648 instead of overflowing.
        return static_cast<std::uint32_t>(std::abs(std::int64_t{v}));
    };
    return PictureSize{side(18), side(22)};
}

} // namespace

std::optional<PictureSize> announced_size(std::span<const std::uint8_t> bytes,
                                          PictureFormat format) {
    switch (format) {
    case PictureFormat::Jpeg:
        return jpeg_size(bytes);
    case PictureFormat::Png:
        // The IHDR chunk must come first: its type sits at 12, with the big-endian width and
        // height at 16 and 20.
        if (bytes.size() < 24 || !starts_with(bytes, "IHDR", 12)) {
            return std::nullopt;
        }
        return PictureSize{be32(bytes, 16), be32(bytes, 20)};
    case PictureFormat::Gif:
        // The logical screen width and height are little-endian at 6 and 8.
        if (bytes.size() < 10) {
            return std::nullopt;
        }
        return PictureSize{core::le16(bytes, 6), core::le16(bytes, 8)};
    case PictureFormat::Tiff:
        return bytes.size() < 8 ? std::nullopt : tiff_size(bytes);
    case PictureFormat::Webp:
        return webp_size(bytes);
    case PictureFormat::Bmp:
        // Bmp leaves the switch so that it reaches bmp_size after it, which also takes any value
        // outside the six.
        break;
    }
    return bmp_size(bytes);
}

// Used as the prefix of every decode_picture error, as in "png: ..."; "unknown" appears only for a
// value outside the enum.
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

// The signatures are string_view literals, so the NUL bytes inside the TIFF ones are compared too;
// a plain char pointer would stop at them.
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
    // Other formats also use RIFF, so the WEBP form type at byte 8 must match as well.
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) {
        return PictureFormat::Webp;
    }
    if (starts_with(bytes, "BM"sv)) {
        return PictureFormat::Bmp;
    }
    return std::nullopt;
}

// Zero sides are refused first, then each side, then the RGBA byte count. For example, 8192 by
// 8192 passes the side limits but needs 268435456 bytes, twice the default 134217728, so it is
// refused.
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

// Sniffs the format, checks the size the header announces, hands the bytes to the platform
// decoder, then marks a JPEG damaged if its segment structure is not whole, even when the decoder
// reported no fault.
Result<DecodedPicture, std::string> decode_picture(std::span<const std::uint8_t> bytes,
                                                   const PictureLimits& limits) {
    const auto format = sniff_picture_format(bytes);
    if (!format) {
        return err(std::string("unrecognised picture format"));
    }
    // Refused before any library sees more than the header.
    if (const auto announced = announced_size(bytes, *format)) {
        // A header that gives no size skips this check and leaves the limits to
        // decode_known_format alone.
        if (auto size = check_picture_size(announced->width, announced->height, limits); !size) {
            return err(std::string(picture_format_text(*format)) + ": " + size.error());
        }
    }
    auto decoded = decode_known_format(bytes, *format, limits);
    if (!decoded) {
        return err(std::string(picture_format_text(*format)) + ": " + decoded.error());
    }
    // Some decoders (WIC) fill damaged data without a word: the file's own structure tells.
    if (*format == PictureFormat::Jpeg && !jpeg_structure_whole(bytes)) {
        decoded->damaged = true;
    }
    return decoded;
}

PixelBuffer allocate_pixels(std::size_t bytes) {
    // At least one byte is requested because malloc(0) may return null; that way a null result
    // always means the allocation failed.
    return PixelBuffer(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes, 1))));
}

// A picture already inside the box is returned unchanged; otherwise the smaller of the two ratios
// scales both sides. For example, 4000 by 3000 into 800 by 800 gives ratios of 0.2 and 0.267, so
// the result is 800 by 600.
PictureSize fitted_size(PictureSize picture, PictureSize box) {
    if (picture.width <= box.width && picture.height <= box.height) {
        return picture;
    }
    const double ratio = std::min(static_cast<double>(box.width) / picture.width,
                                  static_cast<double>(box.height) / picture.height);
    const auto side = [ratio](std::uint32_t length) {
        const double scaled = std::round(static_cast<double>(length) * ratio);
        // Each side is rounded and kept at 1 or more, so 10000 by 1 in a 100 by 100 box becomes
        // 100 by 1, not 100 by 0.
        return static_cast<std::uint32_t>(std::max(scaled, 1.0));
    };
    return {side(picture.width), side(picture.height)};
}

std::vector<std::uint8_t> downscale_area(std::span<const std::uint8_t> rgba, PictureSize source,
                                         PictureSize target) {
    // Returns empty for a zero or larger target, or for a buffer whose size does not match the
    // source.
    if (target.width == 0 || target.height == 0 || target.width > source.width ||
        target.height > source.height ||
        rgba.size() != std::size_t{source.width} * source.height * 4) {
        return {};
    }
    // Source pixel x falls into target pixel floor((x + 1/2) * target / source).
    const auto bin = [](std::uint64_t i, std::uint32_t from, std::uint32_t to) {
        // With 5 source columns into 2, x = 0 to 4 fall into bins 0, 0, 1, 1, 1. Because the
        // target is no larger than the source, every bin gets at least one pixel, so the counts
        // used as divisors below are never zero.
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
    // Source rows are summed until the next row falls into another target row; then that output
    // row is written and the sums are cleared, so only one row of sums is held at a time.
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
            // n is the number of source pixels in this target pixel, and the alpha is their mean,
            // rounded by adding half.
            const std::uint64_t n = column_count[tx] * rows_in_bin;
            std::uint8_t* q = out_row + std::size_t{tx} * 4;
            q[3] = static_cast<std::uint8_t>((s[3] + n / 2) / n);
            for (std::size_t c = 0; c < 3; ++c) {
                // Colour is divided by the total alpha rather than by n. Half-transparent red
                // (alpha 128) with transparent black gives full red at alpha 64; a fully
                // transparent area gives black.
                q[c] = static_cast<std::uint8_t>(s[3] == 0 ? 0 : (s[c] + s[3] / 2) / s[3]);
            }
            s = {};
        }
        rows_in_bin = 0;
    }
    return out;
}

} // namespace kestrel::app::picture
