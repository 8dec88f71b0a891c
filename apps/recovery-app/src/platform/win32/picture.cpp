// Picture decoding through WIC. The decoder is chosen by our own sniffing, not by WIC's, so only
// the six preview formats are ever decoded, and the frame's size is checked before CopyPixels
// allocates nothing but our own buffer.
#include "platform/picture.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

namespace kestrel::app::picture {

namespace {

using Microsoft::WRL::ComPtr;

std::string utf8_of(const wchar_t* text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

// The system's text for the code, then the code itself: "The image is unrecognized. (0x88982F60)".
std::string hresult_text(HRESULT hr) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) {
        text = utf8_of(message, static_cast<int>(length));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        text += ' ';
    }
    LocalFree(message);
    std::array<char, 16> code{};
    std::snprintf(code.data(), code.size(), "(0x%08lX)", static_cast<unsigned long>(hr));
    return text + code.data();
}

Unexpected<std::string> failed(const char* step, HRESULT hr) {
    return err(std::string(step) + ": " + hresult_text(hr));
}

const GUID& container_of(PictureFormat format) {
    switch (format) {
    case PictureFormat::Jpeg:
        return GUID_ContainerFormatJpeg;
    case PictureFormat::Png:
        return GUID_ContainerFormatPng;
    case PictureFormat::Gif:
        return GUID_ContainerFormatGif;
    case PictureFormat::Tiff:
        return GUID_ContainerFormatTiff;
    case PictureFormat::Webp:
        return GUID_ContainerFormatWebp;
    case PictureFormat::Bmp:
        break;
    }
    return GUID_ContainerFormatBmp;
}

// COM for this thread for as long as a decode runs; a thread already in an apartment keeps it.
class ComScope {
  public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT result_;
};

Result<DecodedPicture, std::string> decode_with_wic(std::span<const std::uint8_t> bytes,
                                                    PictureFormat format,
                                                    const PictureLimits& limits) {
    if (bytes.size() > MAXDWORD) {
        return err(std::string("file too large"));
    }
    // Some WIC decoders (wine's JPEG) decode in Initialize, sized by the header alone: a header
    // whose size cannot be read is not handed to them.
    if (!announced_size(bytes, format)) {
        return err(std::string("picture size not found in the header"));
    }
    ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&factory));
    if (FAILED(hr)) {
        return failed("imaging factory", hr);
    }
    ComPtr<IWICStream> stream;
    hr = factory->CreateStream(&stream);
    if (SUCCEEDED(hr)) {
        // WIC only reads through the stream; the cast is its interface's, not a write.
        hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()));
    }
    if (FAILED(hr)) {
        return failed("stream", hr);
    }
    ComPtr<IWICBitmapDecoder> decoder;
    hr = factory->CreateDecoder(container_of(format), nullptr, &decoder);
    if (SUCCEEDED(hr)) {
        hr = decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand);
    }
    if (FAILED(hr)) {
        return failed("decoder", hr);
    }
    ComPtr<IWICBitmapFrameDecode> frame;
    hr = decoder->GetFrame(0, &frame);
    if (FAILED(hr)) {
        return failed("first frame", hr);
    }
    UINT width = 0;
    UINT height = 0;
    hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) {
        return failed("size", hr);
    }
    KESTREL_TRY(const std::size_t size, check_picture_size(width, height, limits));
    ComPtr<IWICFormatConverter> converter;
    hr = factory->CreateFormatConverter(&converter);
    if (SUCCEEDED(hr)) {
        hr = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppRGBA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
    }
    if (FAILED(hr)) {
        return failed("conversion to RGBA", hr);
    }
    PixelBuffer pixels = allocate_pixels(size);
    if (!pixels) {
        return err(std::string("out of memory for the picture"));
    }
    // Band by band, top down: when damaged data stops the decoder part way, the bands above the
    // damage still tell the user which photo this is.
    constexpr UINT band_rows = 16;
    const UINT stride = width * 4;
    UINT rows_done = 0;
    while (rows_done < height) {
        const UINT rows = std::min(band_rows, height - rows_done);
        const WICRect band{0, static_cast<INT>(rows_done), static_cast<INT>(width),
                           static_cast<INT>(rows)};
        hr = converter->CopyPixels(&band, stride, stride * rows,
                                   pixels.get() + std::size_t{stride} * rows_done);
        if (FAILED(hr)) {
            break;
        }
        rows_done += rows;
    }
    if (rows_done == 0) {
        return failed("pixels", hr);
    }
    const bool damaged = rows_done < height;
    if (damaged) {
        // Opaque mid grey, as libjpeg fills what it cannot read.
        std::memset(pixels.get() + std::size_t{stride} * rows_done, 128,
                    std::size_t{stride} * (height - rows_done));
        for (std::size_t i = std::size_t{stride} * rows_done + 3; i < size; i += 4) {
            pixels[i] = 255;
        }
    }
    return DecodedPicture{width, height, std::move(pixels), damaged};
}

} // namespace

Result<DecodedPicture, std::string> decode_known_format(std::span<const std::uint8_t> bytes,
                                                        PictureFormat format,
                                                        const PictureLimits& limits) {
    const ComScope com;
    return decode_with_wic(bytes, format, limits);
}

} // namespace kestrel::app::picture
