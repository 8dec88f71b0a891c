// The font atlas as the program builds it before its first frame: every face at every size,
// rasterised into the 8-bit coverage texture. Most of the start-up time (bench/startup.sh
// measures the whole start of the real program).
#include "fonts.hpp"
#include "window_setup.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>

namespace {

void BM_FontAtlas(benchmark::State& state) {
    int width = 0;
    int height = 0;
    int glyphs = 0;
    for (auto _ : state) {
        ImGuiContext* context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        kestrel::app::setup_toolkit(io);
        unsigned char* pixels = nullptr;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
        benchmark::DoNotOptimize(pixels);
        glyphs = 0;
        for (const ImFont* font : io.Fonts->Fonts) {
            glyphs += font->Glyphs.Size;
        }
        ImGui::DestroyContext(context);
    }
    state.counters["atlas_width"] = width;
    state.counters["atlas_height"] = height;
    state.counters["atlas_MB"] = static_cast<double>(width) * height / 1e6;
    state.counters["glyphs"] = glyphs;
}
BENCHMARK(BM_FontAtlas)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
