// GIF through giflib's record reader: only the first frame is decoded, line by line into the
// logical screen, so an animation of thousands of frames costs no more than its first.
#include "platform/linux/picture_decoders.hpp"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>

namespace kestrel::app::picture {

namespace {

// Holds giflib's view of the candidate bytes. read_memory only moves `position` forward by what it
// copied, so `position` never passes `bytes.size()`.
struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// Copies up to `wanted` bytes and returns how many it copied. At the end of the bytes it copies
// fewer: with 10 bytes left and 16 wanted, it returns 10. Once the bytes are used up it returns 0.
int read_memory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    if (wanted <= 0) {
        return 0;
    }
    const std::size_t n =
        std::min(static_cast<std::size_t>(wanted), reader->bytes.size() - reader->position);
    std::memcpy(out, reader->bytes.data() + reader->position, n);
    reader->position += n;
    return static_cast<int>(n);
}

// Deleter for the decoder handle; the close's error code is dropped, as there is nothing left to
// report it to.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

// Falls back to fixed text when giflib has no text for the code.
Unexpected<std::string> gif_error(int code) {
    const char* text = GifErrorString(code);
    return err(std::string(text != nullptr ? text : "unknown error"));
}

// The transparent index of a graphic control block, or -1.
int transparent_index(const GifByteType* extension) {
    // `extension[0]` is the block's length byte, so it is passed as the length together with the
    // bytes after it.
    GraphicsControlBlock block{};
    if (extension == nullptr || DGifExtensionToGCB(extension[0], extension + 1, &block) != GIF_OK) {
        return -1;
    }
    return block.TransparentColor;
}

} // namespace

// Opens the stream, checks the logical screen's size, then reads records up to the first image
// descriptor. Only that frame is drawn into an RGBA buffer the size of the screen.
DecodeResult decode_gif(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    MemoryReader reader{bytes};
    int code = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&reader, read_memory, &code));
    if (!gif) {
        return gif_error(code);
    }
    // A negative screen side becomes 0 before check_picture_size sees it.
    const auto screen_width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    const auto screen_height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    KESTREL_TRY(const std::size_t size, check_picture_size(screen_width, screen_height, limits));

    // Only the last graphic control block before the first image counts; each later one overwrites
    // it.
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
            return gif_error(gif->Error);
        }
        if (record == TERMINATE_RECORD_TYPE) {
            return err(std::string("no frame"));
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int function = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &function, &extension) != GIF_OK) {
                return gif_error(gif->Error);
            }
            if (function == GRAPHICS_EXT_FUNC_CODE) {
                transparent = transparent_index(extension);
            }
            // Every sub-block of the extension is read, so the stream stands at the next record.
            while (extension != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK) {
                    return gif_error(gif->Error);
                }
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) {
            break;
        }
    }

    if (DGifGetImageDesc(gif.get()) != GIF_OK) {
        return gif_error(gif->Error);
    }
    // The frame must fit inside the screen. For example, with a screen 100 wide, Left 90 and Width
    // 20 give 110, and the frame is refused.
    const GifImageDesc& frame = gif->Image;
    // Ints from 16-bit fields: the sums cannot overflow.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0 ||
        static_cast<std::uint32_t>(frame.Left + frame.Width) > screen_width ||
        static_cast<std::uint32_t>(frame.Top + frame.Height) > screen_height) {
        return err(std::string("first frame lies outside the logical screen"));
    }
    // The frame's own colour table wins over the global one.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr) {
        return err(std::string("no colour table"));
    }

    // The buffer is zeroed, so any pixel this frame does not write keeps alpha 0.
    PixelBuffer pixels = allocate_pixels(size);
    if (!pixels) {
        return err(std::string("out of memory for the picture"));
    }
    // What the first frame leaves uncovered shows as transparent, as browsers draw it.
    std::memset(pixels.get(), 0, size);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Places frame row `y` in the screen buffer. With screen width 100, Top 5, Left 10 and y 2,
    // the offset is (100*7+10)*4 = 2840.
    const auto put_row = [&](int y) {
        std::uint8_t* out =
            pixels.get() + (std::size_t{screen_width} * static_cast<std::size_t>(frame.Top + y) +
                            static_cast<std::size_t>(frame.Left)) *
                               4;
        for (std::size_t x = 0; x < line.size(); ++x, out += 4) {
            const int index = line[x];
            // Transparent pixels keep the zeros from the memset.
            if (index == transparent) {
                continue;
            }
            // An index past the table leaves red, green and blue at their zeroed values.
            if (index < colours->ColorCount) {
                const GifColorType& c = colours->Colors[index];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
            }
            out[3] = 255; // an index past the table shows black
        }
    };
    // Interlaced rows arrive in four passes. For a frame 10 high, they come in the order 0,8 then
    // 4 then 2,6 then 1,3,5,7,9, and `y` puts each one in its place.
    static constexpr int pass_start[] = {0, 4, 2, 1};
    static constexpr int pass_step[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? pass_start[pass] : 0;
        const int step = frame.Interlace ? pass_step[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            // Each call reads the next `frame.Width` colour indices in file order.
            if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
                return gif_error(gif->Error);
            }
            put_row(y);
        }
    }
    return DecodedPicture{screen_width, screen_height, std::move(pixels)};
}

} // namespace kestrel::app::picture
