// Picture decoding against pictures made by ImageMagick, and against hostile bytes. Built as its
// own program so that the Windows build runs it through WIC under wine.
#include "kestrel/core/bytes.hpp"
#include "picture/pictures.hpp"
#include "platform/picture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <sstream>
#include <zlib.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrel::app::picture {
namespace {

using namespace kestrel::test;

bool lossy(const std::string& file) {
    return file.ends_with(".jpg") || file == "lossy.webp";
}

TEST(PictureDecoding, EveryFormatMatchesImageMagicksOwnDecoding) {
    REQUIRE_PICTURES();
    const auto pictures = listed_pictures();
    ASSERT_GE(pictures.size(), 20u);
    for (const auto& listed : pictures) {
        SCOPED_TRACE(listed.file);
        const Bytes bytes = picture_bytes(listed.file);
        const Bytes reference = picture_bytes(listed.file + ".rgba");
        EXPECT_EQ(announced_size(bytes, *sniff_picture_format(bytes)),
                  (PictureSize{listed.width, listed.height}));
        auto decoded = decode_picture(bytes);
#ifdef _WIN32
        // Wine's WIC has no WebP decoder ("component not found").
        if (!decoded && decoded.error().find("(0x88982F50)") != std::string::npos) {
            std::cout << "no WIC decoder here for " << listed.file << "\n";
            continue;
        }
#endif
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        ASSERT_EQ(decoded->width, listed.width);
        ASSERT_EQ(decoded->height, listed.height);
        const auto pixels = decoded->pixels();
        ASSERT_EQ(pixels.size(), reference.size());
        // Lossy formats may round differently from ImageMagick's settings; lossless ones
        // match, but for colour under partial alpha, which libtiff hands out premultiplied.
        int worst_colour = 0;
        int worst_alpha = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            worst_alpha = std::max(worst_alpha, std::abs(pixels[i + 3] - reference[i + 3]));
            if (reference[i + 3] == 0) {
                continue; // no colour to see
            }
            for (std::size_t c = 0; c < 3; ++c) {
                worst_colour = std::max(worst_colour, std::abs(pixels[i + c] - reference[i + c]));
            }
        }
        EXPECT_EQ(worst_alpha, 0);
        EXPECT_LE(worst_colour, lossy(listed.file) ? 8 : 2);
    }
}

TEST(PictureDecoding, OnlyTheFirstFrameOfAnAnimationOrAMultiPageFile) {
    REQUIRE_PICTURES();
    for (const std::string file : {"animated.gif", "pages.tif"}) {
        SCOPED_TRACE(file);
        auto decoded = decode_picture(picture_bytes(file));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // Frame one is blue with a white square; frame two is red.
        const auto p = decoded->pixels();
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                  (std::vector<int>{0x30, 0x60, 0xc0, 255}));
        const std::size_t inside = (20 * std::size_t{decoded->width} + 20) * 4;
        EXPECT_EQ((std::vector<int>{p[inside], p[inside + 1], p[inside + 2]}),
                  (std::vector<int>{255, 255, 255}));
    }
}

TEST(PictureDecoding, FormatComesFromTheContent) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        std::optional<PictureFormat> format;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0"sv, PictureFormat::Jpeg},
        {"\x89PNG\r\n\x1A\n"sv, PictureFormat::Png},
        {"\x89PNG\r\n\x1A"sv, std::nullopt},
        {"GIF87a"sv, PictureFormat::Gif},
        {"GIF89a"sv, PictureFormat::Gif},
        {"GIF88a"sv, std::nullopt},
        {"II*\0"sv, PictureFormat::Tiff},
        {"MM\0*"sv, PictureFormat::Tiff},
        {"II+\0"sv, PictureFormat::Tiff},
        {"RIFF\0\0\0\0WEBPVP8 "sv, PictureFormat::Webp},
        {"RIFF\0\0\0\0WAVEfmt "sv, std::nullopt},
        {"BM"sv, PictureFormat::Bmp},
        {"%PDF-1.7"sv, std::nullopt},
        {""sv, std::nullopt},
    };
    for (const auto& c : cases) {
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(sniff_picture_format(bytes), c.format) << testing::PrintToString(c.bytes);
    }
    const auto none = decode_picture(Bytes{'%', 'P', 'D', 'F'});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "unrecognised picture format");
}

TEST(PictureDecoding, TopDownBmpKeepsItsRowOrder) {
    // 1 x 2, 24-bit, negative height: the first stored row is the top one.
    Bytes bmp = {'B', 'M', 62, 0, 0, 0, 0, 0,    0,    0,    54,   0, 0, 0,  40,
                 0,   0,   0,  1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0};
    bmp.resize(54, 0);
    bmp.insert(bmp.end(), {0, 0, 255, 0, 255, 0, 0, 0}); // red row, then blue row (BGR, padded)
    auto decoded = decode_picture(bmp);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(decoded->height, 2u);
    EXPECT_EQ(Bytes(decoded->pixels().begin(), decoded->pixels().end()),
              (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
}

TEST(PictureFitting, KeepsProportionsAndNeverEnlarges) {
    struct Case {
        PictureSize picture;
        PictureSize fitted;
    };
    const Case cases[] = {
        {{4000, 3000}, {693, 520}}, {{760, 520}, {760, 520}},   {{100, 100}, {100, 100}},
        {{761, 520}, {760, 519}},   {{1520, 1040}, {760, 520}}, {{8000, 10}, {760, 1}},
        {{10, 8000}, {1, 520}},     {{1, 1}, {1, 1}},           {{8192, 4096}, {760, 380}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_size(c.picture, {760, 520}), c.fitted)
            << c.picture.width << "x" << c.picture.height;
    }
}

Bytes solid_rows(
    PictureSize size,
    const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& at) {
    Bytes rgba(std::size_t{size.width} * size.height * 4);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        for (std::uint32_t x = 0; x < size.width; ++x) {
            const auto p = at(x, y);
            std::copy(p.begin(), p.end(), rgba.begin() + (std::ptrdiff_t{y} * size.width + x) * 4);
        }
    }
    return rgba;
}

TEST(PictureFitting, AreaAverageOfKnownPatterns) {
    // 2 x 2 blocks of 0, 100, 200 and 60 grey: every target pixel is their mean, 90.
    const PictureSize big{1520, 1040};
    const Bytes blocks = solid_rows(big, [](std::uint32_t x, std::uint32_t y) {
        static constexpr std::uint8_t grey[2][2] = {{0, 100}, {200, 60}};
        const std::uint8_t g = grey[y % 2][x % 2];
        return std::array<std::uint8_t, 4>{g, g, g, 255};
    });
    const Bytes fitted = downscale_area(blocks, big, {760, 520});
    ASSERT_EQ(fitted.size(), 760u * 520 * 4);
    EXPECT_TRUE(std::all_of(fitted.begin(), fitted.end(), [i = 0](std::uint8_t v) mutable {
        return (i++ % 4 == 3) ? v == 255 : v == 90;
    }));

    // Three columns into two: the first target pixel holds column 0, the second columns 1 and 2.
    const Bytes three = {10, 20, 30, 255, 100, 0, 50, 255, 201, 0, 150, 255};
    EXPECT_EQ(downscale_area(three, {3, 1}, {2, 1}), (Bytes{10, 20, 30, 255, 151, 0, 100, 255}));

    // A transparent pixel lends no colour: white over nothing stays white, half transparent.
    const Bytes edge = {0, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(downscale_area(edge, {2, 1}, {1, 1}), (Bytes{255, 255, 255, 128}));
    const Bytes clear = {9, 9, 9, 0, 7, 7, 7, 0};
    EXPECT_EQ(downscale_area(clear, {2, 1}, {1, 1}), (Bytes{0, 0, 0, 0}));

    // A target larger than the source, or a buffer of the wrong length, gives nothing.
    EXPECT_TRUE(downscale_area(three, {3, 1}, {4, 1}).empty());
    EXPECT_TRUE(downscale_area(three, {2, 1}, {1, 1}).empty());
}

TEST(PictureDecoding, PhotoOf4000By3000) {
    REQUIRE_PICTURES();
    auto decoded = decode_picture(picture_bytes("photo.jpg"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 4000u);
    EXPECT_EQ(decoded->height, 3000u);
    const PictureSize fitted = fitted_size({4000, 3000}, {760, 520});
    EXPECT_EQ(fitted, (PictureSize{693, 520}));
    EXPECT_EQ(downscale_area(decoded->pixels(), {4000, 3000}, fitted).size(), 693u * 520 * 4);
}

// A photo in deleted space whose second half was overwritten by other data: what decodes is shown
// (the top of the picture, as in the whole file) and the picture is marked damaged.
TEST(PictureDecoding, JpegWithItsSecondHalfOverwrittenShowsWhatDecodes) {
    REQUIRE_PICTURES();
    const Bytes whole = picture_bytes("photo.jpg");
    const auto intact = decode_picture(whole);
    ASSERT_TRUE(intact.has_value()) << intact.error();
    EXPECT_FALSE(intact->damaged);
    const Bytes other = picture_bytes("baseline.jpg");
    const struct {
        const char* what;
        const Bytes* with; // repeated; none for zeros
    } overwrites[] = {{"zeros", nullptr}, {"another photo", &other}};
    for (const auto& overwrite : overwrites) {
        SCOPED_TRACE(overwrite.what);
        Bytes damaged = whole;
        for (std::size_t i = damaged.size() / 2, k = 0; i < damaged.size(); ++i, ++k) {
            damaged[i] =
                overwrite.with == nullptr ? 0 : (*overwrite.with)[k % overwrite.with->size()];
        }
        const auto decoded = decode_picture(damaged);
#ifdef _WIN32
        // Wine's WIC decodes a JPEG whole while opening it and gives no frame for damaged data;
        // what a decoder refuses stays a failure with its text.
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
            continue;
        }
#endif
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_TRUE(decoded->damaged);
        ASSERT_EQ(decoded->width, intact->width);
        ASSERT_EQ(decoded->height, intact->height);
        // The first rows lie in the intact half and decode as in the whole file.
        const std::size_t top = std::size_t{decoded->width} * 4 * 64;
        EXPECT_TRUE(std::equal(decoded->rgba.get(), decoded->rgba.get() + top, intact->rgba.get()));
    }
}

// ---- Hostile pictures -------------------------------------------------------------------------

void put_be32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
void put_le(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void png_chunk(Bytes& png, std::string_view type, const Bytes& data) {
    put_be32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type.begin(), type.end());
    png.insert(png.end(), data.begin(), data.end());
    put_be32(png, static_cast<std::uint32_t>(
                      crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A valid header claiming the size, followed by a little compressed data.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    png_chunk(png, "IEND", {});
    return png;
}

Bytes gif_claiming(std::uint16_t width, std::uint16_t height) {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    put_le(gif, width, 2);
    put_le(gif, height, 2);
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255}); // two-colour global table
    gif.push_back(0x2C);
    put_le(gif, 0, 4);
    put_le(gif, width, 2);
    put_le(gif, height, 2);
    gif.insert(gif.end(), {0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    return gif;
}

Bytes bmp_claiming(std::int32_t width, std::int32_t height) {
    Bytes bmp = {'B', 'M'};
    put_le(bmp, 54 + 64, 4);
    put_le(bmp, 0, 4);
    put_le(bmp, 54, 4);
    put_le(bmp, 40, 4);
    put_le(bmp, static_cast<std::uint32_t>(width), 4);
    put_le(bmp, static_cast<std::uint32_t>(height), 4);
    put_le(bmp, 1, 2);
    put_le(bmp, 24, 2);
    put_le(bmp, 0, 4);
    bmp.resize(54 + 64, 0x40);
    return bmp;
}

// One uncompressed RGB strip that holds a single row; the rest of the claimed rows are missing.
Bytes tiff_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes tif = {'I', 'I', 42, 0};
    put_le(tif, 8, 4);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t data_at = 8 + 2 + 10 * 12 + 4;
    const Entry entries[] = {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8},
                             {259, 3, 1, 1},     {262, 3, 1, 2},      {273, 4, 1, data_at},
                             {277, 3, 1, 3},     {278, 4, 1, height}, {279, 4, 1, 64},
                             {284, 3, 1, 1}};
    put_le(tif, std::size(entries), 2);
    for (const auto& e : entries) {
        put_le(tif, e.tag, 2);
        put_le(tif, e.type, 2);
        put_le(tif, e.count, 4);
        put_le(tif, e.value, 4);
    }
    put_le(tif, 0, 4);
    tif.resize(data_at + 64, 0x80);
    return tif;
}

Bytes webp_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes chunk = {'V', 'P', '8', 'X'};
    put_le(chunk, 10, 4);
    chunk.insert(chunk.end(), {0, 0, 0, 0});
    put_le(chunk, width - 1, 3);
    put_le(chunk, height - 1, 3);
    // A lossless bitstream header claiming the same picture (14-bit sides, capped by the format).
    Bytes vp8l = {'V', 'P', '8', 'L'};
    put_le(vp8l, 5, 4);
    vp8l.push_back(0x2F);
    const std::uint32_t w = std::min<std::uint32_t>(width, 16384) - 1;
    const std::uint32_t h = std::min<std::uint32_t>(height, 16384) - 1;
    put_le(vp8l, w | (h << 14), 4);
    vp8l.push_back(0);
    Bytes webp = {'R', 'I', 'F', 'F'};
    put_le(webp, 4 + chunk.size() + vp8l.size(), 4);
    webp.insert(webp.end(), {'W', 'E', 'B', 'P'});
    webp.insert(webp.end(), chunk.begin(), chunk.end());
    webp.insert(webp.end(), vp8l.begin(), vp8l.end());
    return webp;
}

// Baseline JPEG of the fixtures with its frame header's size replaced.
Bytes jpeg_claiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    return {};
}

struct Hostile {
    std::string name;
    Bytes bytes;
};

std::vector<Hostile> pictures_claiming(std::uint32_t width, std::uint32_t height) {
    const auto w16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535));
    const auto h16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535));
    std::vector<Hostile> out = {
        {"png", png_claiming(width, height)},
        {"gif", gif_claiming(w16, h16)},
        {"bmp", bmp_claiming(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height))},
        {"bmp top-down",
         bmp_claiming(static_cast<std::int32_t>(width), -static_cast<std::int32_t>(height))},
        {"tiff", tiff_claiming(width, height)},
        {"webp", webp_claiming(width, height)},
    };
    if (!pictures_missing()) {
        out.push_back({"jpeg", jpeg_claiming(picture_bytes("baseline.jpg"), w16, h16)});
    }
    return out;
}

TEST(HostilePictures, HeadersClaimingHugePicturesAreRefusedBeforeAllocating) {
    for (const auto& [width, height] : {std::pair{60000u, 60000u}, std::pair{8192u, 8192u},
                                        std::pair{8193u, 1u}, std::pair{1u, 8193u}}) {
        for (const auto& hostile : pictures_claiming(width, height)) {
            SCOPED_TRACE(hostile.name + " " + std::to_string(width) + "x" + std::to_string(height));
            EXPECT_EQ(announced_size(hostile.bytes, *sniff_picture_format(hostile.bytes)),
                      (PictureSize{width, height}));
            const auto decoded = decode_picture(hostile.bytes);
            ASSERT_FALSE(decoded.has_value());
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

TEST(HostilePictures, SizeAndMemoryLimitsNameWhatWasExceeded) {
    const PictureLimits limits;
    EXPECT_EQ(check_picture_size(60000, 60000, limits).error(),
              "picture is 60000x60000 pixels, above the limit of 8192x8192");
    EXPECT_EQ(check_picture_size(8192, 8192, limits).error(),
              "picture needs 268435456 bytes, above the limit of 134217728");
    EXPECT_EQ(check_picture_size(0, 5, limits).error(), "picture has no pixels (0x5)");
    EXPECT_EQ(check_picture_size(8192, 4096, limits).value(), 134'217'728u);
    EXPECT_EQ(check_picture_size(1, 8192, limits).value(), 32'768u);
}

// Either a failure with a text, or the whole picture: never a crash, never made-up dimensions.
void expect_failure_or_whole(const Bytes& bytes, const Listed& listed) {
    const auto decoded = decode_picture(bytes);
    if (decoded) {
        EXPECT_EQ(decoded->width, listed.width);
        EXPECT_EQ(decoded->height, listed.height);
    } else {
        EXPECT_FALSE(decoded.error().empty());
    }
}

TEST(HostilePictures, TruncatedAtEveryFewBytes) {
    REQUIRE_PICTURES();
    for (const auto& listed : listed_pictures()) {
        SCOPED_TRACE(listed.file);
        const Bytes whole = picture_bytes(listed.file);
        for (std::size_t cut = 0; cut < whole.size(); cut += 1 + whole.size() / 400) {
            SCOPED_TRACE(cut);
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
#ifndef _WIN32
            // Wine's WIC, like libtiff left alone, decodes a TIFF whose colour map is cut off.
            const bool must_fail = cut < whole.size() / 2;
#else
            const bool must_fail = false;
#endif
            if (must_fail) {
                // Half the file cannot hold the whole picture: it fails, or (a JPEG, whose
                // decoder fills what is missing) it is marked damaged at its full size.
                const auto decoded = decode_picture(part);
                if (decoded) {
                    EXPECT_TRUE(decoded->damaged);
                    EXPECT_EQ(decoded->width, listed.width);
                    EXPECT_EQ(decoded->height, listed.height);
                }
            } else {
                expect_failure_or_whole(part, listed);
            }
        }
    }
}

TEST(HostilePictures, CorruptBytesAndChunks) {
    REQUIRE_PICTURES();
    std::mt19937 random(20261215);
    for (const auto& listed : listed_pictures()) {
        SCOPED_TRACE(listed.file);
        const Bytes whole = picture_bytes(listed.file);
        for (int round = 0; round < 150; ++round) {
            Bytes damaged = whole;
            const int flips = 1 + round % 4;
            for (int f = 0; f < flips; ++f) {
                damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
            }
            // A changed size field may leave another valid picture: only the limits hold.
            const auto decoded = decode_picture(damaged);
            if (decoded) {
                EXPECT_LE(decoded->width, 8192u);
                EXPECT_LE(decoded->height, 8192u);
            } else {
                EXPECT_FALSE(decoded.error().empty());
            }
        }
    }
    // A PNG chunk whose checksum no longer matches is damage, not a picture.
    Bytes png = picture_bytes("rgb.png");
    const auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, png.end());
    idat[8] ^= 0x01;
    EXPECT_FALSE(decode_picture(png).has_value());
}

#ifndef _WIN32
// The peak resident size of a child that decodes every hostile input: a decoder that allocated
// what a header claims (60,000 x 60,000 is 13 GiB) would blow far past the bound.
TEST(HostilePictures, PeakMemoryStaysBounded) {
    REQUIRE_PICTURES();
    std::vector<Bytes> inputs;
    for (const auto& hostile : pictures_claiming(60000, 60000)) {
        inputs.push_back(hostile.bytes);
    }
    for (const auto& hostile : pictures_claiming(8192, 4096)) {
        inputs.push_back(hostile.bytes);
    }
    inputs.push_back(picture_bytes("photo.jpg"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const auto& input : inputs) {
            (void)decode_picture(input);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "kilobytes";
}
#endif

} // namespace
} // namespace kestrel::app::picture
