// One frame of step 5 with 100,000 candidates and a search text: the whole window drawn headlessly
// (no renderer), as the program draws it. The goal is at most 5 ms a frame.
#include "app.hpp"
#include "entry.hpp"
#include "kestrel/core/os.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>

using namespace kestrel;

namespace {

// Work the frame would start is dropped: the device refresh never reports.
class NoThreads final : public app::ThreadStarter {
  public:
    void start(std::function<void()>) override {}
};

std::vector<core::FileSystemScan> large_scans(std::size_t count) {
    static constexpr const char* stems[] = {"IMG_", "DSC", "문서_", "REPORT-", "clip"};
    static constexpr const char* extensions[] = {".JPG", ".jpg", ".pdf", ".docx", ".MOV"};
    core::FileSystemScan scan;
    scan.kind = core::FileSystemKind::Fat32;
    scan.candidates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        core::RecoveryCandidate c;
        c.id = "fat32:0:" + std::to_string(i + 2);
        c.name = stems[i % 5] + std::to_string(i) + extensions[(i / 5) % 5];
        c.file_system = core::FileSystemKind::Fat32;
        c.size = 1000 + i * 37;
        c.detected_kind = static_cast<core::DetectedKind>(i % 15);
        c.confidence = static_cast<core::Confidence>(i % 3);
        c.confidence_score = static_cast<std::uint8_t>(i % 100);
        c.recoverability = static_cast<core::Recoverability>(i % 2);
        c.validation_notes = {"시그니처 확인"};
        scan.candidates.push_back(std::move(c));
    }
    return {std::move(scan)};
}

struct Window {
    ImGuiContext* context = ImGui::CreateContext();
    app::AppHandle state;

    Window() {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        const app::AppFonts fonts = app::load_fonts(io);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        app::AppServices services;
        services.os = core::make_native_os();
        services.threads = std::make_shared<NoThreads>();
        services.textures = std::make_shared<app::NoTextureUploader>();
        state = app::create_app(std::move(services), fonts);
        app::RecoveryApp& a = *state;
        a.acknowledged = true;
        a.image_path = "/tmp/card.img";
        a.scans = large_scans(100'000);
        a.search_index = app::CandidateSearchIndex(a.scans);
        a.results_ready = true;
    }
    ~Window() {
        state.reset();
        ImGui::DestroyContext(context);
    }
    void frame() {
        ImGui::NewFrame();
        app::run_frame(*state, {});
        ImGui::Render();
    }
};

// The search text stays: the index keeps the rows of its query.
void BM_Step5FrameWithSearch(benchmark::State& bench) {
    Window window;
    window.state->filter_text = "jpg";
    window.frame();
    for (auto _ : bench) {
        window.frame();
    }
}
BENCHMARK(BM_Step5FrameWithSearch)->Unit(benchmark::kMillisecond);

// The frame after each key press: the text changes, so 100,000 names are searched again.
void BM_Step5FrameSearchChanged(benchmark::State& bench) {
    Window window;
    const char* texts[] = {"jpg", "img_1", "문서", "높음", "exfat", "clip9"};
    std::size_t next = 0;
    window.frame();
    for (auto _ : bench) {
        window.state->filter_text = texts[next++ % 6];
        window.frame();
    }
}
BENCHMARK(BM_Step5FrameSearchChanged)->Unit(benchmark::kMillisecond);

// The first frame of a new scan result: the index is built and the grid measures its columns over
// all 100,000 candidates, once; the frames after it reuse both.
void BM_Step5FirstFrameOfAScanResult(benchmark::State& bench) {
    Window window;
    window.frame();
    for (auto _ : bench) {
        window.state->search_index = app::CandidateSearchIndex(window.state->scans);
        window.frame();
    }
}
BENCHMARK(BM_Step5FirstFrameOfAScanResult)->Unit(benchmark::kMillisecond);

} // namespace
