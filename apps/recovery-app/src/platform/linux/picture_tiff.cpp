// TIFF through libtiff's client I/O over the bytes in memory; the first directory only. Every
// allocation libtiff makes is capped, and the strip or tile buffer is checked before reading.
#include "platform/linux/picture_decoders.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tiffio.h>

namespace kestrel::app::picture {

namespace {

struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    std::uint64_t position = 0;
    std::string first_error;
};

MemoryFile& file_of(thandle_t handle) {
    return *static_cast<MemoryFile*>(handle);
}

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t wanted) {
    auto& file = file_of(handle);
    if (wanted <= 0 || file.position >= file.bytes.size()) {
        return 0;
    }
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted),
                                                    file.bytes.size() - file.position);
    std::memcpy(out, file.bytes.data() + file.position, static_cast<std::size_t>(n));
    file.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto& file = file_of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = file.position;
    } else if (whence == SEEK_END) {
        base = file.bytes.size();
    }
    // Past the end is allowed, as for a file; reads there return nothing.
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    file.position = base + offset;
    return file.position;
}

int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    return file_of(handle).bytes.size();
}

int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

void keep_first(MemoryFile& file, const char* module, const char* format, va_list args) {
    if (file.first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        file.first_error = module != nullptr ? std::string(module) + ": " + text : text;
    }
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    keep_first(*static_cast<MemoryFile*>(user), module, format, args);
    return 1;
}

// Unknown tags and the like still leave a picture; nothing goes to standard error. But libtiff
// only warns when a tag's data lies past the end ("IO error during reading of ColorMap; tag
// ignored") and then decodes without it: in memory, that is a cut-off file.
int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    if (std::strstr(format, "IO error") != nullptr) {
        keep_first(*static_cast<MemoryFile*>(user), module, format, args);
    }
    return 1;
}

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

Unexpected<std::string> tiff_error(const MemoryFile& file, const char* fallback) {
    return err(file.first_error.empty() ? std::string(fallback) : file.first_error);
}

// libtiff hands out premultiplied colour whenever there is alpha.
void unpremultiply(std::uint8_t* p, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        const unsigned a = p[3];
        if (a != 0 && a != 255) {
            for (int c = 0; c < 3; ++c) {
                p[c] =
                    static_cast<std::uint8_t>(std::min(255u, (unsigned{p[c]} * 255u + a / 2) / a));
            }
        }
    }
}

} // namespace

DecodeResult decode_tiff(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    MemoryFile file{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        return err(std::string("cannot create a decoder"));
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(limits.max_bytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
    std::unique_ptr<TIFF, TiffClose> tif(
        TIFFClientOpenExt("candidate", "rm", &file, read_proc, write_proc, seek_proc, close_proc,
                          size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) {
        return tiff_error(file, "not a readable TIFF");
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        return tiff_error(file, "no picture size");
    }
    KESTREL_TRY(const std::size_t size, check_picture_size(width, height, limits));
    const std::uint64_t block =
        TIFFIsTiled(tif.get()) ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
    if (block == 0 || block > limits.max_bytes) {
        return tiff_error(file, "strip or tile size out of bounds");
    }
    char reason[1024] = {};
    if (TIFFRGBAImageOK(tif.get(), reason) != 1) {
        return err(std::string(reason));
    }
    PixelBuffer pixels = allocate_pixels(size);
    if (!pixels) {
        return err(std::string("out of memory for the picture"));
    }
    // Stop at the first damaged strip rather than show it blank.
    if (TIFFReadRGBAImageOriented(tif.get(), width, height,
                                  reinterpret_cast<std::uint32_t*>(pixels.get()),
                                  ORIENTATION_TOPLEFT, 1) != 1) {
        return tiff_error(file, "the picture could not be read");
    }
    if (!file.first_error.empty()) {
        return tiff_error(file, "");
    }
    // Each pixel arrived as one 32-bit word with red in the lowest byte.
    if constexpr (std::endian::native == std::endian::big) {
        auto* words = reinterpret_cast<std::uint32_t*>(pixels.get());
        for (std::size_t i = 0; i < size / 4; ++i) {
            words[i] = __builtin_bswap32(words[i]);
        }
    }
    unpremultiply(pixels.get(), size / 4);
    return DecodedPicture{width, height, std::move(pixels)};
}

} // namespace kestrel::app::picture
