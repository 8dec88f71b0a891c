#include "jobs/imaging_job.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/simulated_os.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"
#include "workers.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>

#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_device.hpp"
#include "support/shell_tool.hpp"
#include "support/usb_stick_sysfs.hpp"

#endif

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::SimulatedDisk;
using test::SimulatedOs;

constexpr std::uint32_t kStick = test::StickMachine::stick;
constexpr std::uint32_t kOtherDisk = test::StickMachine::other_disk;
constexpr char kStickLetter = test::StickMachine::stick_letter;
constexpr std::uint64_t kMiB = 1048576;
const std::string kSameDisk = "원본 장치와 같은 물리 디스크에는 이미지를 저장할 수 없습니다.";

struct Machine : test::StickMachine {
    using StickMachine::StickMachine;

    core::ExternalDrive drive() {
        core::ExternalDrive d;
        d.identity = core::probe_drive_letter(os, kStickLetter).value();
        d.drive_letter = kStickLetter;
        return d;
    }
};

struct Progress {
    std::vector<std::uint64_t> done;
    std::optional<std::size_t> cancel_from; // calls from this one on return true

    core::ProgressCallback callback() {
        return [this](std::uint64_t d, std::uint64_t) {
            done.push_back(d);
            return cancel_from && done.size() > *cancel_from;
        };
    }
};

std::string text_of(const Result<ImagingOutcome, std::string>& r) {
    return r ? "ok" : r.error();
}

std::string sha_of(const std::vector<std::uint8_t>& bytes) {
    return core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string file_text(const fs::path& p) {
    const auto bytes = test::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// The length the checkpoint beside usb.img describes; 0 when there is none.
std::uint64_t whole_checkpoint_length(const test::TempDir& dir) {
    const auto loaded = core::load_image_checkpoint(dir / "usb.img.partial.json", 1);
    return loaded && *loaded ? (*loaded)->bytes_written : 0;
}

TEST(ImagingJob, FinishedRunLeavesTheImageAndItsManifestOnly) {
    test::TempDir dir;
    Machine m(test::pattern_bytes(2 * kMiB + 4096), dir.path());
    test::write_file(dir / "usb.img.manifest.json", {'o', 'l', 'd'}); // a stale one is replaced
    Progress progress;
    const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", progress.callback());
    ASSERT_TRUE(r) << r.error();

    const std::uint64_t cap = m.data.size();
    EXPECT_EQ(progress.done,
              (std::vector<std::uint64_t>{0, 0, kMiB, kMiB, 2 * kMiB, 2 * kMiB, cap}));
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
    // The checkpoint goes only once the finished message is out (remove_finished_checkpoint).
    EXPECT_EQ(whole_checkpoint_length(dir), cap);
    ASSERT_TRUE(remove_finished_checkpoint(dir / "usb.img"));
    EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
    EXPECT_EQ(file_text(dir / "usb.img.manifest.json"), "{\n"
                                                        "  \"source_capacity\": " +
                                                            std::to_string(cap) +
                                                            ",\n"
                                                            "  \"bytes_written\": " +
                                                            std::to_string(cap) +
                                                            ",\n"
                                                            "  \"resumed_from\": 0,\n"
                                                            "  \"sha256\": \"" +
                                                            sha_of(m.data) +
                                                            "\",\n"
                                                            "  \"complete\": true,\n"
                                                            "  \"read_errors\": []\n"
                                                            "}");
    EXPECT_EQ(*r, (ImagingOutcome{dir / "usb.img", dir / "usb.img.manifest.json", sha_of(m.data),
                                  cap, cap, 0, 0}));
    EXPECT_EQ(m.os.open_handles(), 0U);

    // Imaging to the finished file again: a non-empty image without checkpoint.
    EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", progress.callback())),
              "partial image exists but its checkpoint is missing: " +
                  core::platform::path_text(dir / "usb.img.partial.json"));
}

TEST(ImagingJob, CancelKeepsThePartialImageAndTheSameDriveResumesIt) {
    for (const std::size_t cancel_from : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        SCOPED_TRACE(cancel_from);
        test::TempDir dir;
        Machine m(test::pattern_bytes(3 * kMiB + 512), dir.path());
        Progress cancelling;
        cancelling.cancel_from = cancel_from;
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
        ASSERT_TRUE(fs::exists(dir / "usb.img"));
        ASSERT_TRUE(fs::exists(dir / "usb.img.partial.json"));
        const std::uint64_t kept = fs::file_size(dir / "usb.img");
        EXPECT_EQ(kept, cancel_from / 2 * kMiB);
        EXPECT_FALSE(fs::exists(dir / "usb.img.manifest.json"));

        Progress resuming;
        const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", resuming.callback());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->resumed_from, kept);
        EXPECT_EQ(r->sha256, sha_of(m.data));
        EXPECT_EQ(resuming.done.front(), kept);
        EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
        EXPECT_EQ(whole_checkpoint_length(dir), m.data.size());
    }
}

// The imaging worker: manifest, finished message, and only then the checkpoint removed. When the
// message cannot go out (the window has closed), the checkpoint stays, and the next run reports
// the finished image from it without reading the drive again.
TEST(ImagingJob, TheCheckpointGoesOnlyAfterTheFinishedMessage) {
    for (const bool window_open : {true, false}) {
        SCOPED_TRACE(window_open ? "window open" : "window closed");
        test::TempDir dir;
        Machine m(test::pattern_bytes(2 * kMiB + 512), dir.path());
        auto channel = WorkerChannel::make();
        std::optional<WorkerReceiver> receiver(std::move(channel.receiver));
        if (!window_open) {
            receiver.reset();
        }
        const std::shared_ptr<core::OsInterface> os(std::shared_ptr<void>(), &m.os);
        imaging_thread(os, ImagingJob{channel.sender, m.drive(), dir / "usb.img",
                                      std::make_shared<std::atomic<bool>>(false)});
        EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
        EXPECT_TRUE(fs::exists(dir / "usb.img.manifest.json"));
        if (window_open) {
            std::optional<WorkerMessage> last;
            while (auto message = receiver->try_receive()) {
                last = std::move(message);
            }
            ASSERT_TRUE(last && std::holds_alternative<ImagingFinished>(*last));
            EXPECT_TRUE(std::get<ImagingFinished>(*last).result);
            EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
            continue;
        }
        EXPECT_EQ(whole_checkpoint_length(dir), m.data.size());
        const std::uint64_t reads = m.os.reads();
        Progress again;
        const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", again.callback());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(m.os.reads(), reads);
        EXPECT_EQ(r->resumed_from, m.data.size());
        EXPECT_EQ(r->sha256, sha_of(m.data));
        EXPECT_EQ(again.done, (std::vector<std::uint64_t>{m.data.size()}));
    }
}

TEST(ImagingJob, RefusalsBeforeTheDriveIsOpened) {
    const auto bytes = test::pattern_bytes(8192);
    struct Case {
        std::string name;
        std::function<void(Machine&, const test::TempDir&)> setup;
        std::string text; // a prefix; the whole text when it ends the case
        bool exact;
    };
    const Case cases[] = {
        {"destination on the source's disk",
         [](Machine& m, const test::TempDir& d) { m.place(d.path(), kStick, 1 << 20); }, kSameDisk,
         true},
        {"partial image without checkpoint",
         [](Machine&, const test::TempDir& d) {
             test::write_file(d / "usb.img", std::vector<std::uint8_t>(4096));
         },
         "partial image exists but its checkpoint is missing: ", false},
        {"checkpoint with broken JSON",
         [](Machine&, const test::TempDir& d) {
             test::write_file(d / "usb.img", std::vector<std::uint8_t>(4096));
             std::ofstream(d / "usb.img.partial.json") << "{\"schema\": \"1.0\",";
         },
         "invalid image checkpoint: ", false},
        {"broken checkpoint beside an empty image",
         [](Machine&, const test::TempDir& d) {
             std::ofstream(d / "usb.img.partial.json") << "[]";
         },
         "invalid image checkpoint: ", false},
        {"folder as image",
         [](Machine&, const test::TempDir& d) { fs::create_directory(d / "usb.img"); },
         "이미지 출력 경로가 파일이 아닌 폴더입니다: ", false},
        {"one byte short",
         [](Machine& m, const test::TempDir& d) { m.place(d.path(), kOtherDisk, 8191); },
         "저장 공간 부족 · 사용 가능 8.0 KB · 추가 필요 8.0 KB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Machine m(bytes, dir.path());
        c.setup(m, dir);
        const bool had_image = fs::exists(dir / "usb.img");
        const auto drive = m.drive();
        const std::size_t opened = m.os.handles_opened();
        const std::string text = text_of(run_imaging_job(m.os, drive, dir / "usb.img", {}));
        if (c.exact) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        }
        EXPECT_EQ(m.os.handles_opened(), opened);
        EXPECT_EQ(m.os.reads(), 0U);
        EXPECT_EQ(fs::exists(dir / "usb.img"), had_image);
    }
}

TEST(ImagingJob, FreeSpaceCountsOnlyTheMissingPart) {
    // A 16 GiB drive: the space check ends the job before anything is read.
    {
        test::TempDir dir;
        Machine m(std::vector<std::uint8_t>(4096), dir.path(), (16ULL << 30) - 1,
                  std::int64_t{16} << 30);
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", {})),
                  "저장 공간 부족 · 사용 가능 16.0 GB · 추가 필요 16.0 GB");
        EXPECT_EQ(m.os.reads(), 0U);
    }
    // Exactly enough passes, also for the rest of a partial image.
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(2 * kMiB);
    {
        Machine m(bytes, dir.path(), 2 * kMiB);
        Progress cancelling;
        cancelling.cancel_from = 2;
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
    }
    {
        Machine m(bytes, dir.path(), kMiB - 1);
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", {})),
                  "저장 공간 부족 · 사용 가능 1024.0 KB · 추가 필요 1.0 MB");
    }
    Machine m(bytes, dir.path(), kMiB);
    const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", Progress{}.callback());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->resumed_from, kMiB);
    EXPECT_EQ(test::read_file(dir / "usb.img"), bytes);
}

TEST(ImagingJob, AnotherCardBehindTheSameReaderIsRefusedOnResume) {
    test::TempDir dir;
    {
        Machine a(test::pattern_bytes(3 * kMiB, 1), dir.path());
        Progress cancelling;
        cancelling.cancel_from = 4;
        ASSERT_EQ(text_of(run_imaging_job(a.os, a.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
    }
    const auto before = test::read_file(dir / "usb.img");
    Machine b(test::pattern_bytes(3 * kMiB, 2), dir.path()); // same serial and size
    EXPECT_EQ(text_of(run_imaging_job(b.os, b.drive(), dir / "usb.img", Progress{}.callback())),
              "checksum mismatch: drive content does not match the partial image; this is not "
              "the drive imaged before");
    EXPECT_EQ(test::read_file(dir / "usb.img"), before);
    EXPECT_TRUE(fs::exists(dir / "usb.img.partial.json"));
}

#ifndef _WIN32
// A loop device described as a USB stick by a fixture sysfs tree: the desktop job through the
// linux layer, and the command-line program seeing the same tree in a mount namespace of its own.
TEST(ImagingJob, ImagesALoopDeviceLikeTheCommandLineProgram) {
    const auto root = core::platform::LinuxOs::block_device_of_path("/");
    if (!root)
        GTEST_SKIP() << "\"/\" is on no block device here";
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(3 * kMiB + 4096);
    test::write_file(dir / "stick.bin", bytes);
    const auto loop = test::LoopDevice::attach(dir / "stick.bin");
    if (!loop)
        GTEST_SKIP() << "no loop devices here";

    const fs::path sys = dir / "sys", dev = dir / "dev";
    ASSERT_TRUE(test::make_usb_stick_tree(sys, dev, *root, loop->device()));

    fs::create_directories(dir / "out");
    core::platform::LinuxOs os(sys, dev);
    const auto listing = core::list_external_drives(os);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->drives.size(), 1U);
    const auto r = run_imaging_job(os, listing->drives[0], dir / "out" / "usb.img",
                                   [](std::uint64_t, std::uint64_t) { return false; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out" / "usb.img"), bytes);
    EXPECT_EQ(r->sha256, sha_of(bytes));

    fs::create_directories(dir / "cli");
    const std::string command =
        "unshare --mount --propagation private sh -c " +
        test::quoted("mount --bind " + sys.string() + " /sys && mount --bind " + dev.string() +
                     " /dev && exec " KESTREL_CLI_PATH " image --volume " +
                     std::string(1, listing->drives[0].drive_letter) + " --output " +
                     (dir / "cli" / "usb.img").string()) +
        " 2>/dev/null";
    std::string document;
    if (!test::run_tool(command, &document))
        GTEST_SKIP() << "no private mount namespace here for the command-line program";
    EXPECT_EQ(test::read_file(dir / "cli" / "usb.img"), test::read_file(dir / "out" / "usb.img"));
    EXPECT_NE(document.find("\"sha256\": \"" + r->sha256 + "\""), std::string::npos) << document;
}
#endif

} // namespace
} // namespace kestrel::app
