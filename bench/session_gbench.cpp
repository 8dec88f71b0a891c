// Saving and opening a scan session of 100,000 candidates over a 16 GiB sparse image: the cost
// lies in the scans' JSON, never in the image, which is only sampled.
#include "session.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

std::vector<core::FileSystemScan> many_candidates(std::size_t n) {
    core::FileSystemScan scan;
    scan.partition_index = 1;
    scan.kind = core::FileSystemKind::Fat32;
    scan.label = "BENCH";
    for (std::size_t i = 0; i < n; ++i) {
        core::RecoveryCandidate c;
        c.id = "fat32:1:" + std::to_string(i);
        c.partition_index = 1;
        c.file_system = core::FileSystemKind::Fat32;
        c.name = "사진 " + std::to_string(i) + ".jpg";
        c.size = 4096 + i;
        c.first_cluster = static_cast<std::uint32_t>(i + 3);
        c.data_offset = 1'048'576 + 4096 * i;
        c.cluster_size = 4096;
        c.detected_kind = core::DetectedKind::Jpeg;
        c.confidence = core::Confidence::High;
        c.confidence_score = 90;
        c.validation_notes = {"JPEG signature", "extension matches"};
        scan.candidates.push_back(std::move(c));
    }
    return {scan};
}

struct Setup {
    fs::path dir;
    fs::path image;
    std::vector<core::FileSystemScan> scans = many_candidates(100'000);
    std::set<std::string> selected;
    Setup() {
        dir = fs::temp_directory_path() /
              ("kestrel-session-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        image = dir / "card.img";
        std::ofstream(image, std::ios::binary).put('\0');
        fs::resize_file(image, 16ULL << 30);
        for (std::size_t i = 0; i < 100'000; i += 2) {
            selected.insert("fat32:1:" + std::to_string(i));
        }
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ScanFingerprint(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(app::scan_fingerprint(setup().scans));
    }
}
BENCHMARK(BM_ScanFingerprint)->Unit(benchmark::kMillisecond);

void BM_StoreSession(benchmark::State& state) {
    Setup& s = setup();
    int n = 0;
    for (auto _ : state) {
        auto saved = app::store_scan_session(s.dir / ("s" + std::to_string(n++) + ".json"),
                                             "0.4.0 Beta 1 Dev 9", s.image, 16ULL << 30, s.scans,
                                             s.selected, "jpg");
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
        state.counters["file_bytes"] = static_cast<double>(fs::file_size(saved->written_path));
    }
}
BENCHMARK(BM_StoreSession)->Unit(benchmark::kMillisecond);

void BM_LoadSession(benchmark::State& state) {
    Setup& s = setup();
    auto saved = app::store_scan_session(s.dir / "load.json", "0.4.0 Beta 1 Dev 9", s.image,
                                         16ULL << 30, s.scans, s.selected, "jpg");
    if (!saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto check = app::load_scan_session(saved->written_path);
        if (!check) {
            state.SkipWithError(check.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(check);
    }
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

std::uint64_t proc_status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::stoull(line.substr(std::string_view(field).size()));
        }
    }
    return 0;
}

// The scans of a GPT that names one volume of 200 deleted files in all of its 131,072 entries: the
// volume once, and each other entry one unknown scan that says so. The fingerprint's cost and
// the growth of the peak memory while it is made, as a session save or check makes it.
void BM_ScanFingerprintRepeatedTable(benchmark::State& state) {
    std::vector<core::FileSystemScan> scans = many_candidates(200);
    for (std::uint32_t k = 2; k <= 131'072; ++k) {
        core::FileSystemScan again;
        again.partition_index = k;
        again.warnings = {"Partition starts at the same sector as partition 1 and was not "
                          "scanned again."};
        scans.push_back(std::move(again));
    }
    const std::uint64_t before = proc_status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
    for (auto _ : state) {
        benchmark::DoNotOptimize(app::scan_fingerprint(scans));
    }
    state.counters["peak_growth_mib"] =
        static_cast<double>(proc_status_kib("VmHWM:") - before) / 1024.0;
}
BENCHMARK(BM_ScanFingerprintRepeatedTable)->Unit(benchmark::kMillisecond);

// A hostile 32 MiB session of empty scans, `{"scans":[{},{},...]}`, loaded in a child: the
// child's peak memory beside the file's size (the bound is twice the file and a few MB).
void BM_LoadHostileSession(benchmark::State& state) {
    Setup& s = setup();
    const fs::path path = s.dir / "hostile.json";
    {
        std::string text = R"({"scans":[{})";
        while (text.size() < (32u << 20)) {
            text += ",{}";
        }
        text += "]}";
        std::ofstream(path, std::ios::binary) << text;
    }
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            // The peak over what the child already holds from the bench.
            const std::uint64_t before = proc_status_kib("VmRSS:");
            std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
            const bool loaded = static_cast<bool>(app::load_scan_session(path));
            const std::uint64_t growth = proc_status_kib("VmHWM:") - before;
            const ssize_t n = ::write(fds[1], &growth, sizeof growth);
            ::_exit(loaded || n != sizeof growth ? 1 : 0);
        }
        ::close(fds[1]);
        std::uint64_t growth_kib = 0;
        const bool got = ::read(fds[0], &growth_kib, sizeof growth_kib) == sizeof growth_kib;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the load did not refuse the file");
            break;
        }
        state.counters["peak_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
        state.counters["file_mib"] = static_cast<double>(fs::file_size(path)) / 1048576.0;
    }
}
BENCHMARK(BM_LoadHostileSession)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
