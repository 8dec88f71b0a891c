#include "image_command.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/simulated_os.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_device.hpp"

#include <sys/sysmacros.h>
#endif

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;
using core::DeviceIdentity;
using test::SimulatedDisk;
using test::SimulatedOs;

const std::string kNoSpace = "insufficient destination space: available=";
const std::string kSameDisk = "image destination is on the source physical disk";
constexpr std::uint32_t kStick = 3;     // the source disk
constexpr std::uint32_t kOtherDisk = 9; // where the test folders lie
constexpr char kStickLetter = 'K';
constexpr unsigned kEveryAttempt = std::numeric_limits<unsigned>::max();

// A machine with one USB stick (disk 3, volume K: over all of it) and a folder on the Windows
// disk.
struct Machine {
    SimulatedOs os;
    std::vector<std::uint8_t> data;

    Machine(std::uint64_t capacity, const fs::path& folder,
            std::uint64_t free = std::numeric_limits<std::uint64_t>::max())
        : data(test::pattern_bytes(capacity)) {
        SimulatedDisk stick;
        stick.number = kStick;
        stick.bytes = data;
        os.add_disk(stick);
        os.add_volume(kStickLetter, kStick);
        SimulatedDisk system;
        system.number = kOtherDisk;
        system.bus = test::bus_code::nvme;
        system.bytes.assign(4096, 0);
        os.add_disk(system);
        // A letter no test folder has, so that placing folders leaves the Windows disk alone.
        os.add_volume('W', kOtherDisk);
        os.set_windows_directory(u"W:\\Windows");
        place(folder, kOtherDisk, free);
    }

    // Puts `folder` on a volume of disk `disk` with `free` bytes free.
    void place(const fs::path& folder, std::uint32_t disk, std::uint64_t free) {
        const std::string text = core::platform::path_text(fs::absolute(folder));
#ifdef _WIN32
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        os.add_volume(letter, disk);
        const std::u16string root = std::u16string(1, static_cast<char16_t>(letter)) + u":\\";
#else
        const std::u16string root = core::to_utf16(text);
        os.set_path_disk(root, disk);
#endif
        os.set_free_space(root, {1, 1, free});
    }

    DeviceIdentity identity() {
        return core::probe_physical_drive(os, kStick).value();
    }

    // Every handle closed exactly once, and nothing ever asked for more than reading.
    void expect_clean() const {
        EXPECT_EQ(os.open_handles(), 0U);
        EXPECT_EQ(os.handles_opened(), os.handles_closed());
        EXPECT_EQ(os.bad_closes(), 0U);
        for (const std::uint32_t access : os.requested_access()) {
            EXPECT_EQ(access & ~core::win::generic_read, 0U);
        }
    }
    // Opens with read access: the destination check asks for none.
    std::size_t reading_opens() const {
        const auto& access = os.requested_access();
        return static_cast<std::size_t>(
            std::count(access.begin(), access.end(), core::win::generic_read));
    }
};

enum class By { PhysicalDrive, Volume };
const By kBoth[] = {By::PhysicalDrive, By::Volume};

std::string by_name(By by) {
    return by == By::PhysicalDrive ? "--physical-drive" : "--volume";
}

struct Ran {
    std::string error; // empty on success
    std::string out;
    std::string err;
};

Ran image(Machine& m, By by, const fs::path& output, bool resume = true) {
    std::ostringstream out, err;
    const Outcome r = by == By::PhysicalDrive
                          ? run_image_physical_drive_on(m.os, {kStick, output, resume}, {out, err})
                          : run_image_volume_on(m.os, {kStickLetter, output, resume}, {out, err});
    return {r ? "" : r.error(), out.str(), err.str()};
}

std::string sha_of(const std::vector<std::uint8_t>& bytes) {
    return core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string progress_lines(std::initializer_list<std::uint64_t> values, std::uint64_t total) {
    std::string s;
    for (const auto v : values) {
        s += "PROGRESS=" + std::to_string(v) + "/" + std::to_string(total) + "\n";
    }
    return s;
}

TEST(ImageCommand, ImagesADriveAndRemovesTheCheckpoint) {
    const std::string bad_sector = core::display_source_error(
        core::source_error_from_os_error(test::native_error::io_error()));
    for (const By by : kBoth) {
        SCOPED_TRACE(by_name(by));
        test::TempDir dir;
        Machine m(8192, dir.path());
        m.os.fail_sector(kStick, 512, kEveryAttempt);
        const Ran r = image(m, by, dir / "usb.img");
        ASSERT_EQ(r.error, "");

        auto expected = m.data;
        std::fill_n(expected.begin() + 512, 512, 0);
        EXPECT_EQ(test::read_file(dir / "usb.img"), expected);
        EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
        EXPECT_EQ(r.out, "{\n"
                         "  \"source_capacity\": 8192,\n"
                         "  \"bytes_written\": 8192,\n"
                         "  \"resumed_from\": 0,\n"
                         "  \"sha256\": \"" +
                             sha_of(expected) +
                             "\",\n"
                             "  \"complete\": true,\n"
                             "  \"read_errors\": [\n"
                             "    {\n"
                             "      \"offset\": 512,\n"
                             "      \"length\": 512,\n"
                             "      \"error\": \"" +
                             bad_sector +
                             "\"\n"
                             "    }\n"
                             "  ]\n"
                             "}\n");
        EXPECT_EQ(r.err, progress_lines({0, 0, 8192}, 8192));
        m.expect_clean();
    }
}

TEST(ImageCommand, DestinationOnTheSourceDiskIsRefusedBeforeTheDriveIsOpened) {
    test::TempDir dir;
    const fs::path outputs[] = {
        dir / "usb.img",
        "usb.img", // judged by the current folder
#ifdef _WIN32
        "K:\\img\\usb.img",
#endif
    };
    for (const By by : kBoth) {
        for (const fs::path& output : outputs) {
            SCOPED_TRACE(by_name(by) + " " + output.string());
            Machine m(8192, dir.path());
            m.place(output.has_parent_path() ? output.parent_path() : fs::current_path(), kStick,
                    1 << 20);
            EXPECT_EQ(image(m, by, output).error, kSameDisk);

            // By number the drive is not even probed; by letter only the probe touched it.
            Machine probed_only(8192, dir.path());
            if (by == By::Volume) {
                ASSERT_TRUE(core::probe_drive_letter(probed_only.os, kStickLetter));
            }
            EXPECT_EQ(m.reading_opens(), probed_only.reading_opens());
            EXPECT_EQ(m.os.reads(), 0U);
            m.expect_clean();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "usb.img"));
}

TEST(ImageCommand, SpaceCheckCountsThePartialImageAndALaterRunContinuesIt) {
    const std::uint64_t capacity = 2 * 1048576 + 10240;
    for (const By by : kBoth) {
        SCOPED_TRACE(by_name(by));
        test::TempDir dir;
        {
            Machine m(capacity, dir.path(), capacity - 10);
            const Ran refused = image(m, by, dir / "usb.img");
            EXPECT_EQ(refused.error, kNoSpace + std::to_string(capacity - 10) +
                                         " required=" + std::to_string(capacity));
            EXPECT_FALSE(fs::exists(dir / "usb.img"));
            EXPECT_EQ(m.os.reads(), 0U);
            m.expect_clean();
        }
        std::vector<std::uint8_t> data;
        {
            // The drive goes away after the first chunk: image and checkpoint still agree.
            Machine m(capacity, dir.path(), capacity);
            m.os.after_reads(1, [](SimulatedOs& os) { os.disconnect(kStick); });
            const DeviceIdentity identity = m.identity();
            const Ran broken = image(m, by, dir / "usb.img");
            EXPECT_EQ(broken.error, "device disconnected during read");
            EXPECT_EQ(broken.out, "");
            EXPECT_EQ(broken.err, progress_lines({0, 0, 1048576, 1048576}, capacity));
            const auto checkpoint = load_image_checkpoint(dir / "usb.img.partial.json", 1048576);
            ASSERT_TRUE(checkpoint) << checkpoint.error();
            EXPECT_TRUE(core::validate_image_checkpoint(**checkpoint, identity, 1048576));
            m.expect_clean();
            data = m.data;
        }
        // Plugged in again: the bytes already present count against the space needed.
        Machine m(capacity, dir.path(), capacity - 10);
        const Ran resumed = image(m, by, dir / "usb.img");
        ASSERT_EQ(resumed.error, "");
        EXPECT_NE(resumed.out.find("\"resumed_from\": 1048576,\n"), std::string::npos);
        EXPECT_NE(resumed.out.find("\"sha256\": \"" + sha_of(data) + "\""), std::string::npos);
        EXPECT_EQ(resumed.err,
                  progress_lines({1048576, 1048576, 2097152, 2097152, capacity}, capacity));
        EXPECT_EQ(test::read_file(dir / "usb.img"), data);
        EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
        m.expect_clean();
    }
}

TEST(ImageCommand, RefusesOutputsItMustNotContinue) {
    const auto other = core::build_image_checkpoint(test::usb_identity(8192, 512, "SN-0002"), 4096,
                                                    sha_of(std::vector<std::uint8_t>(4096)), {});
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
        std::optional<std::string> checkpoint_file;
        bool resume;
        std::string error;
    };
    const Case cases[] = {
        {"no resume", std::vector<std::uint8_t>(4096, 7), "not json", false,
         "destination already exists"},
        {"checkpoint deleted", std::vector<std::uint8_t>(4096), std::nullopt, true,
         "partial image exists but its checkpoint is missing: "},
        {"broken checkpoint", std::vector<std::uint8_t>(4096), "{\"schema\":", true,
         "invalid image checkpoint: "},
        {"other drive", std::vector<std::uint8_t>(4096), checkpoint_file_text(other), true,
         "invalid structure: image checkpoint source identity mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Machine m(8192, dir.path());
        test::write_file(dir / "usb.img", c.image);
        if (c.checkpoint_file) {
            std::ofstream(dir / "usb.img.partial.json", std::ios::binary) << *c.checkpoint_file;
        }
        const Ran r = image(m, By::PhysicalDrive, dir / "usb.img", c.resume);
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_file(dir / "usb.img"), c.image);
        if (c.name == "checkpoint deleted") {
            EXPECT_EQ(r.error, c.error + core::platform::path_text(dir / "usb.img.partial.json"));
        }
        EXPECT_EQ(m.os.reads(), 0U);
        m.expect_clean();
    }

    // An empty output without checkpoint starts afresh.
    test::TempDir dir;
    Machine m(8192, dir.path());
    test::write_file(dir / "usb.img", {});
    EXPECT_EQ(image(m, By::Volume, dir / "usb.img").error, "");
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
}

TEST(CheckpointFile, LayoutIsByteExact) {
    test::TempDir dir;
    const auto fresh = core::build_image_checkpoint(
        test::usb_identity(8192), 0,
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {});
    ASSERT_TRUE(write_checkpoint_file(dir / "a.partial.json", fresh));
    std::string fresh_text =
        "{\n"
        "  \"schema\": \"1.0\",\n"
        "  \"source_stable_id\": \"usb:kestrel:stick:SN-0001\",\n"
        "  \"source_capacity\": 8192,\n"
        "  \"logical_sector_size\": 512,\n"
        "  \"bytes_written\": 0,\n"
        "  \"image_prefix_sha256\": "
        "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n"
        "  \"read_errors\": [],\n"
        "  \"checkpoint_sha256\": \"" +
        fresh.checkpoint_sha256 +
        "\"\n"
        "}";
    const auto as_text = [](const std::vector<std::uint8_t>& b) {
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(as_text(test::read_file(dir / "a.partial.json")), fresh_text);

    // Each store replaces the whole file, also by a shorter text.
    const auto ranged =
        core::build_image_checkpoint(test::usb_identity(8192), 4096, std::string(64, 'b'),
                                     {{0, 512, "x"}, {1024, 1024, "y\"z"}});
    ASSERT_TRUE(write_checkpoint_file(dir / "a.partial.json", ranged));
    ASSERT_TRUE(write_checkpoint_file(dir / "a.partial.json", fresh));
    EXPECT_EQ(as_text(test::read_file(dir / "a.partial.json")), fresh_text);
    ASSERT_TRUE(write_checkpoint_file(dir / "a.partial.json", ranged));
    EXPECT_EQ(as_text(test::read_file(dir / "a.partial.json")),
              "{\n"
              "  \"schema\": \"1.0\",\n"
              "  \"source_stable_id\": \"usb:kestrel:stick:SN-0001\",\n"
              "  \"source_capacity\": 8192,\n"
              "  \"logical_sector_size\": 512,\n"
              "  \"bytes_written\": 4096,\n"
              "  \"image_prefix_sha256\": \"" +
                  std::string(64, 'b') +
                  "\",\n"
                  "  \"read_errors\": [\n"
                  "    {\n"
                  "      \"offset\": 0,\n"
                  "      \"length\": 512,\n"
                  "      \"error\": \"x\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"offset\": 1024,\n"
                  "      \"length\": 1024,\n"
                  "      \"error\": \"y\\\"z\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"checkpoint_sha256\": \"" +
                  ranged.checkpoint_sha256 +
                  "\"\n"
                  "}");
    const auto loaded = load_image_checkpoint(dir / "a.partial.json", 4096);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(**loaded, ranged);

    EXPECT_TRUE(remove_checkpoint_file(dir / "a.partial.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.partial.json"));
    EXPECT_TRUE(remove_checkpoint_file(dir / "a.partial.json")); // already gone
    EXPECT_FALSE(load_image_checkpoint(dir / "a.partial.json", 0)->has_value());
}

TEST(CheckpointFile, PathBesideTheOutput) {
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {std::filesystem::path("img") / "usb.img",
         (std::filesystem::path("img") / "usb.img.partial.json").string()},
        {"usb.img", "usb.img.partial.json"},
        {std::filesystem::path("img") / "", "image output filename is missing"},
        {"..", "image output filename is missing"},
    };
    for (const auto& [output, expected] : cases) {
        const auto r = checkpoint_path_for(output);
        EXPECT_EQ(r ? r->string() : r.error(), expected);
    }
}

TEST(VolumeFreeSpace, ReportsTheFolderVolumeOrTheSystemError) {
    test::TempDir dir;
    const auto native = core::make_native_os();
    const auto free = volume_free_space(*native, dir.path());
    ASSERT_TRUE(free) << free.error();
    EXPECT_GT(*free, 0u);

    Machine m(8192, dir / "elsewhere");
    m.os.set_free_space(
#ifdef _WIN32
        std::u16string(1, static_cast<char16_t>(std::toupper(dir.path().string()[0]))) + u":\\",
#else
        core::to_utf16(core::platform::path_text(dir / "elsewhere")),
#endif
        {8, 4096, 3});
    const auto scripted = volume_free_space(m.os, dir / "elsewhere");
    ASSERT_TRUE(scripted) << scripted.error();
    EXPECT_EQ(*scripted, std::uint64_t{8 * 4096 * 3});
#ifndef _WIN32 // a Windows path always names its volume by its letter
    const auto unknown = volume_free_space(m.os, dir / "nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), core::IoError::from_os(test::native_error::not_found()).text());
#endif
}

#ifndef _WIN32
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string dev_text(dev_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n";
}

// A sysfs disk hanging from device folder `device`; returns its folder.
fs::path add_sysfs_disk(const fs::path& sys, const std::string& name, const std::string& device,
                        std::uint64_t diskseq, dev_t dev) {
    const fs::path disk = sys / "devices" / device / "block" / name;
    put(disk / "diskseq", std::to_string(diskseq) + "\n");
    put(disk / "dev", dev_text(dev));
    put(disk / "removable", "1\n");
    put(disk / "queue" / "logical_block_size", "512\n");
    put(disk / "queue" / "physical_block_size", "512\n");
    fs::create_directories(disk / "slaves");
    fs::create_directories(sys / "block");
    fs::create_directory_symlink(fs::path("..") / "devices" / device / "block" / name,
                                 sys / "block" / name);
    fs::create_directory_symlink(fs::path("..") / "..", disk / "device");
    return disk;
}

// The real program body over the linux layer: a USB stick that is a loop device, described by a
// fixture sysfs tree beside the disk that holds "/".
TEST(ImageCommand, ImagesALoopDeviceDescribedAsAUsbStick) {
    const auto root = core::platform::LinuxOs::block_device_of_path("/");
    if (!root)
        GTEST_SKIP() << "\"/\" is on no block device here";
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(3 * 1048576 + 4096);
    test::write_file(dir / "stick.bin", bytes);
    const auto loop = test::LoopDevice::attach(dir / "stick.bin");
    if (!loop)
        GTEST_SKIP() << "no loop devices here";

    const fs::path sys = dir / "sys", dev = dir / "dev";
    add_sysfs_disk(sys, "nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0", 5, *root);
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
    const fs::path stick =
        add_sysfs_disk(sys, "sdb", usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0", 31, loop->device());
    put(sys / "devices" / usb / "serial", "4C530001230101115391\n");
    put(stick / "device" / "vendor", "SanDisk \n");
    put(stick / "device" / "model", "Cruzer Blade    \n");
    fs::create_directories(dev);
    test::write_file(dev / "nvme0n1", {});
    fs::create_symlink(loop->path(), dev / "sdb");

    fs::create_directories(dir / "out");
    core::platform::LinuxOs os(sys, dev);
    std::ostringstream out, err;
    const Outcome r = run_image_volume_on(os, {'D', dir / "out" / "usb.img", true}, {out, err});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out" / "usb.img"), bytes);
    EXPECT_NE(out.str().find("\"sha256\": \"" + sha_of(bytes) + "\""), std::string::npos);
    EXPECT_TRUE(err.str().ends_with(progress_lines({bytes.size()}, bytes.size())));
    EXPECT_FALSE(fs::exists(dir / "out" / "usb.img.partial.json"));
}
#endif

} // namespace
} // namespace kestrel::cli
