// The preview's picture path: decoding a 4000 x 3000 JPEG and fitting it into 760 x 520.
// The photo comes from the test fixtures of a build folder: make_pictures.sh <dir> makes it.
#include "platform/picture.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <vector>

using namespace kestrel::app::picture;

namespace {

// Times downscale_area alone on a synthetic 4000 x 3000 RGBA buffer, so decoding is left out; the
// fitted target is computed once, outside the timed loop.
void BM_DownscaleArea4000x3000(benchmark::State& state) {
    const PictureSize source{4000, 3000};
    std::vector<std::uint8_t> rgba(std::size_t{source.width} * source.height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        // Each byte is i * 31 cut to 8 bits, a repeating pattern that is not flat; for example, i
        // = 9 gives 279, stored as 23.
        rgba[i] = static_cast<std::uint8_t>(i * 31);
    }
    const PictureSize target = fitted_size(source, {760, 520});
    for (auto _ : state) {
        benchmark::DoNotOptimize(downscale_area(rgba, source, target));
    }
    // Bytes processed count the source buffer, 4000 * 3000 * 4 = 48,000,000 bytes per iteration,
    // so the reported throughput is measured against the input read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rgba.size()));
}
BENCHMARK(BM_DownscaleArea4000x3000)->Unit(benchmark::kMillisecond);

void BM_DecodeAndFitPhoto(benchmark::State& state) {
    std::ifstream in(KESTREL_PREVIEW_PHOTO, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // A missing or unreadable photo leaves bytes empty, and the bench is reported as skipped
    // instead of timing nothing.
    if (bytes.empty()) {
        state.SkipWithError(
            "no photo: run tests/fixtures/make_pictures.sh <build>/fixtures/pictures");
        return;
    }
    for (auto _ : state) {
        // Decoding sits inside the timed loop, so each iteration pays for both decoding and
        // downscaling, with the fit recomputed from the decoded size.
        auto decoded = decode_picture(bytes);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            return;
        }
        const PictureSize source{decoded->width, decoded->height};
        benchmark::DoNotOptimize(
            downscale_area(decoded->pixels(), source, fitted_size(source, {760, 520})));
    }
}
BENCHMARK(BM_DecodeAndFitPhoto)->Unit(benchmark::kMillisecond);

} // namespace
