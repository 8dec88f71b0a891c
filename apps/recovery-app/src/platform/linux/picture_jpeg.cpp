// JPEG through libjpeg-turbo. Errors leave by longjmp, so everything the jump could skip lives
// in a context owned by the caller, and nothing with a destructor is created after setjmp.
#include "platform/linux/picture_decoders.hpp"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace kestrel::app::picture {

namespace {

// Far above any real progressive file; bounds the time a crafted scan storm can take.
constexpr int max_scans = 500;

struct JpegContext {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    std::string failure;  // set before a jump that is ours, not the library's
    bool refused = false; // the jump is ours: the file is refused, not damaged
    bool damaged = false;
    JDIMENSION rows_done = 0;
    PixelBuffer pixels;
};

JpegContext& context_of(j_common_ptr info) {
    return *static_cast<JpegContext*>(info->client_data);
}

[[noreturn]] void on_error(j_common_ptr info) {
    auto& ctx = context_of(info);
    info->err->format_message(info, ctx.message);
    std::longjmp(ctx.jump, 1);
}

// A warning means damaged data ("Premature end of JPEG file", "Corrupt JPEG data"). The library
// fills what it cannot read and goes on: the part that decodes is what tells the user which
// photo this is, so it is kept and marked damaged.
void on_message(j_common_ptr info, int level) {
    if (level < 0) {
        context_of(info).damaged = true;
    }
}

void on_progress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > max_scans) {
        auto& ctx = context_of(info);
        std::snprintf(ctx.message, sizeof ctx.message, "more than %d scans", max_scans);
        ctx.refused = true;
        std::longjmp(ctx.jump, 1);
    }
}

// Adobe writes CMYK inverted; without its marker the values are plain.
void cmyk_to_rgba(std::uint8_t* row, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x) {
        std::uint8_t* p = row + std::size_t{x} * 4;
        const unsigned k = inverted ? unsigned{p[3]} : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = inverted ? unsigned{p[c]} : 255u - p[c];
            p[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
        p[3] = 255;
    }
}

// Kept out of run(): no object with a destructor may live across a jump.
bool allocate_output(JpegContext& ctx, const PictureLimits& limits) {
    auto size = check_picture_size(ctx.info.output_width, ctx.info.output_height, limits);
    if (!size) {
        ctx.failure = std::move(size).error();
        return false;
    }
    ctx.pixels = allocate_pixels(*size);
    if (!ctx.pixels) {
        ctx.failure = "out of memory for the picture";
        return false;
    }
    return true;
}

// An error after some rows were decoded ends the picture there: the rows above the damage are
// kept and the rest is filled as the library fills what it cannot read (mid grey).
bool keep_decoded_rows(JpegContext& ctx) {
    if (ctx.refused || !ctx.pixels || ctx.rows_done == 0) {
        return false;
    }
    const std::size_t stride = std::size_t{ctx.info.output_width} * 4;
    std::uint8_t* rest = ctx.pixels.get() + stride * ctx.rows_done;
    const std::size_t rest_bytes = stride * (ctx.info.output_height - ctx.rows_done);
    for (std::size_t i = 0; i < rest_bytes; ++i) {
        rest[i] = i % 4 == 3 ? 255 : 128;
    }
    ctx.damaged = true;
    return true;
}

// Returns false on a jump; ctx.message or ctx.failure says why.
bool run(JpegContext& ctx, std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    if (setjmp(ctx.jump) != 0) {
        return keep_decoded_rows(ctx);
    }
    jpeg_create_decompress(&ctx.info);
    ctx.info.mem->max_memory_to_use = static_cast<long>(limits.max_bytes);
    ctx.info.progress = &ctx.progress;
    jpeg_mem_src(&ctx.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&ctx.info, TRUE);
    const bool cmyk =
        ctx.info.jpeg_color_space == JCS_CMYK || ctx.info.jpeg_color_space == JCS_YCCK;
    ctx.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&ctx.info);
    if (!allocate_output(ctx, limits)) {
        return false;
    }
    jpeg_start_decompress(&ctx.info);
    const std::size_t stride = std::size_t{ctx.info.output_width} * 4;
    while (ctx.info.output_scanline < ctx.info.output_height) {
        JSAMPROW row = ctx.pixels.get() + stride * ctx.info.output_scanline;
        if (jpeg_read_scanlines(&ctx.info, &row, 1) != 1) {
            std::snprintf(ctx.message, sizeof ctx.message, "no scan line returned");
            return false;
        }
        if (cmyk) {
            cmyk_to_rgba(row, ctx.info.output_width, ctx.info.saw_Adobe_marker != 0);
        }
        ctx.rows_done = ctx.info.output_scanline;
    }
    // Entropy data overwritten by other bytes can decode to the last row without a complaint;
    // only the end of the image (its EOI marker, found by finishing) tells whether it was whole.
    jpeg_finish_decompress(&ctx.info);
    return true;
}

} // namespace

DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes, const PictureLimits& limits) {
    auto ctx = std::make_unique<JpegContext>();
    ctx->info.err = jpeg_std_error(&ctx->errors);
    ctx->errors.error_exit = on_error;
    ctx->errors.emit_message = on_message;
    ctx->progress.progress_monitor = on_progress;
    ctx->info.client_data = ctx.get();
    const bool decoded = run(*ctx, bytes, limits);
    DecodedPicture picture{ctx->info.output_width, ctx->info.output_height, std::move(ctx->pixels),
                           ctx->damaged};
    jpeg_destroy_decompress(&ctx->info);
    if (!decoded) {
        return err(ctx->failure.empty() ? std::string(ctx->message) : ctx->failure);
    }
    return picture;
}

} // namespace kestrel::app::picture
