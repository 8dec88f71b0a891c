// The CPU an imaging run spends per chunk besides the read itself: the identity re-check before
// every read (a read of nothing still queries and verifies the identity and checks the range),
// and the SHA-256 of the chunk. Counters give seconds of CPU per GiB (1,024 chunks of 1 MiB).
// The stick is a fixture sysfs tree beside the disk that holds "/", with as many other block
// devices as a usual machine; KESTREL_BENCH_DEVICE=/dev/loopN puts a real block device under it
// (then run as root), else a sparse file stands for it.
#ifndef _WIN32
#include "kestrel/core/device.hpp"
#include "kestrel/core/platform/linux_os.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/usb_stick_sysfs.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace core = kestrel::core;
namespace test = kestrel::test;

dev_t number(unsigned major_number, unsigned minor_number) {
    return makedev(major_number, minor_number);
}

class StickTree {
  public:
    StickTree() {
        std::string pattern = (fs::temp_directory_path() / "kestrel-gbench.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        const auto root = core::platform::LinuxOs::block_device_of_path("/");
        test::add_sysfs_disk(sys(), "vda", "pci0000:00/0000:00:02.0/virtio1", 9,
                             root ? *root : number(0, 0));
        for (unsigned i = 0; i < 8; ++i) { // unused loop devices, as most machines have
            test::add_sysfs_disk(sys(), "loop" + std::to_string(i),
                                 "virtual/block/loop" + std::to_string(i), i + 1, number(7, i));
        }
        test::add_sysfs_disk(sys(), "zram0", "virtual/block/zram0", 10, number(252, 0));
        const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
        const std::string scsi = usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0";
        test::put_text(dev() / "vda", "");
        const char* device = std::getenv("KESTREL_BENCH_DEVICE");
        struct stat st {};
        if (device != nullptr && ::stat(device, &st) == 0 && S_ISBLK(st.st_mode)) {
            test::add_sysfs_disk(sys(), "sdb", scsi, 31, st.st_rdev);
            fs::create_symlink(device, dev() / "sdb");
        } else {
            test::add_sysfs_disk(sys(), "sdb", scsi, 31, number(8, 16));
            test::put_text(dev() / "sdb", "");
            fs::resize_file(dev() / "sdb", 256ULL << 20);
        }
        test::put_text(sys() / "devices" / usb / "idVendor", "0781\n");
        test::put_text(sys() / "devices" / usb / "serial", "4C530001230101115391\n");
        test::put_text(sys() / "devices" / scsi / "vendor", "SanDisk\n");
        test::put_text(sys() / "devices" / scsi / "model", "Cruzer Blade\n");
    }
    ~StickTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }

  private:
    fs::path root_;
};

// Seconds of CPU per 1,024 iterations.
benchmark::Counter per_gib() {
    return benchmark::Counter(1.0 / 1024, benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

void BM_IdentityRecheckPerChunk(benchmark::State& state) {
    StickTree tree;
    core::platform::LinuxOs os(tree.sys(), tree.dev());
    const auto expected = core::probe_drive_letter(os, 'D');
    if (!expected) {
        state.SkipWithError(core::display_source_error(expected.error()).c_str());
        return;
    }
    auto opened = core::open_volume_for_imaging(os, 'D', *expected);
    if (!opened) {
        state.SkipWithError(core::display_source_error(opened.error()).c_str());
        return;
    }
    auto source = core::open_device_source(std::move(opened->handle), opened->physical_drive_number,
                                           *expected, core::device_max_request_bytes, true);
    if (!source) {
        state.SkipWithError(core::display_source_error(source.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto match = core::read_device_at(*source, 0, {});
        if (!match) {
            state.SkipWithError(core::display_source_error(match.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(match);
    }
    state.counters["cpu_s_per_GiB"] = per_gib();
}
BENCHMARK(BM_IdentityRecheckPerChunk);

// The running image digest fed one chunk, and the prefix digest its checkpoint carries.
void BM_Sha256PerChunk(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk(core::device_max_request_bytes, 0x5A);
    core::platform::Sha256 digest;
    for (auto _ : state) {
        digest.update(chunk);
        benchmark::DoNotOptimize(digest.finish_copy());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(chunk.size()));
    state.counters["cpu_s_per_GiB"] = per_gib();
}
BENCHMARK(BM_Sha256PerChunk);

} // namespace
#else
#include <benchmark/benchmark.h>
#endif
