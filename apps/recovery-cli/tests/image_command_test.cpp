#include "image_command.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/held_by_another_run.hpp"
#include "support/simulated_os.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include "kestrel/core/platform/linux_os.hpp"
#include "support/fuse_folder.hpp"
#include "support/loop_device.hpp"
#include "support/loop_stick.hpp"
#include "support/shell_tool.hpp"
#include "support/usb_stick_sysfs.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;
using core::DeviceIdentity;
using test::SimulatedDisk;
using test::SimulatedOs;

const std::string kNoSpace = "insufficient destination space: available=";
const std::string kSameDisk = "image destination is on the source physical disk";
constexpr std::uint32_t kStick = test::StickMachine::stick;
constexpr std::uint32_t kOtherDisk = test::StickMachine::other_disk;
constexpr char kStickLetter = test::StickMachine::stick_letter;
constexpr unsigned kEveryAttempt = std::numeric_limits<unsigned>::max();

struct Machine : test::StickMachine {
    Machine(std::uint64_t capacity, const fs::path& folder,
            std::uint64_t free = std::numeric_limits<std::uint64_t>::max())
        : StickMachine(test::pattern_bytes(capacity), folder, free) {}

    DeviceIdentity identity() { return core::probe_physical_drive(os, kStick).value(); }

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

// A result that cannot be written leaves the checkpoint, so the next run reports the finished
// image, checked against it, without reading the drive again.
TEST(ImageCommand, AResultThatWasNotWrittenKeepsTheCheckpointAndTheNextRunReportsIt) {
    for (const By by : kBoth) {
        SCOPED_TRACE(by_name(by));
        test::TempDir dir;
        Machine m(3 * 1048576 + 4096, dir.path());
        std::ostringstream err;
        std::ostream broken(nullptr); // every write fails
        const Outcome r =
            by == By::PhysicalDrive
                ? run_image_physical_drive_on(m.os, {kStick, dir / "usb.img", true}, {broken, err})
                : run_image_volume_on(m.os, {kStickLetter, dir / "usb.img", true}, {broken, err});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cannot write standard output");
        EXPECT_TRUE(fs::exists(dir / "usb.img.partial.json"));
        EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);

        const std::uint64_t reads_before = m.os.reads();
        const Ran again = image(m, by, dir / "usb.img");
        ASSERT_EQ(again.error, "");
        EXPECT_EQ(m.os.reads(), reads_before);
        EXPECT_NE(again.out.find("\"resumed_from\": " + std::to_string(m.data.size()) + ",\n"),
                  std::string::npos);
        EXPECT_NE(again.out.find("\"sha256\": \"" + sha_of(m.data) + "\""), std::string::npos);
        EXPECT_NE(again.out.find("\"complete\": true"), std::string::npos);
        EXPECT_EQ(again.err, progress_lines({m.data.size()}, m.data.size()));
        EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
        m.expect_clean();
    }
}

// A run killed between creating a temporary checkpoint and renaming it leaves the temporary; the
// next run on that output removes it, and nothing else.
TEST(ImageCommand, RemovesTheTemporaryCheckpointsAKilledRunLeft) {
    test::TempDir dir;
    Machine m(8192, dir.path());
    const std::vector<std::uint8_t> junk{'x'};
    const std::string left[] = {"usb.img.partial.json.0badc0de.tmp",
                                "usb.img.partial.json.12345678.tmp"};
    const std::string kept[] = {
#ifndef _WIN32                               // one name there, whatever its case
        "usb.img.partial.json.0BADC0DE.tmp", // not the program's spelling
#endif
        "usb.img.partial.json.1234567.tmp",
        "usb.img.partial.json.123456789.tmp",
        "usb.img.partial.json.1234567g.tmp",
        "usb.img.partial.json.12345678.tmpx",
        "other.img.partial.json.12345678.tmp", // another output's
        "usb.img.partial.json.tmp",
    };
    for (const auto& name : left) {
        test::write_file(dir / name, junk);
    }
    for (const auto& name : kept) {
        test::write_file(dir / name, junk);
    }
    fs::create_directory(dir / "usb.img.partial.json.aaaaaaaa.tmp"); // a folder stays
    fs::create_directory(dir / "sub");
    test::write_file(dir / "sub" / "usb.img.partial.json.0badc0de.tmp", junk); // not beside it
    ASSERT_EQ(image(m, By::Volume, dir / "usb.img").error, "");
    for (const auto& name : left) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "usb.img.partial.json.aaaaaaaa.tmp"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "usb.img.partial.json.0badc0de.tmp"));
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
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
    EXPECT_GT(free->free_bytes, 0u);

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
    EXPECT_EQ(scripted->free_bytes, std::uint64_t{8 * 4096 * 3});
#ifndef _WIN32 // a Windows path always names its volume by its letter
    const auto unknown = volume_free_space(m.os, dir / "nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), core::IoError::from_os(test::native_error::not_found()).text());
#endif
}

#ifdef _WIN32
// A program that has the image open for writing, or open without sharing writing, looks to the
// system like a second run: the refusal names both, before the drive is read.
TEST(ImageCommand, AnImageAnotherProgramHasOpenIsRefusedNamingBoth) {
    struct Case {
        std::string name;
        DWORD access;
        DWORD share;
    };
    const Case cases[] = {
        {"written, all shared", GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"read, writing not shared", GENERIC_READ, FILE_SHARE_READ},
    };
    for (const By by : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(by_name(by) + " " + c.name);
            test::TempDir dir;
            Machine m(8192, dir.path());
            const fs::path output = dir / "usb.img";
            test::write_file(output, {});
            {
                const core::platform::File other(CreateFileW(output.c_str(), c.access, c.share,
                                                             nullptr, OPEN_EXISTING, 0, nullptr));
                ASSERT_TRUE(other.is_open());
                EXPECT_EQ(image(m, by, output).error,
                          "image output is being written by another imaging run or another "
                          "program: " +
                              core::platform::path_text(output));
            }
            EXPECT_EQ(m.os.reads(), 0U);
            EXPECT_EQ(fs::file_size(output), 0U);
            m.expect_clean();
        }
    }
}
#endif

#ifndef _WIN32
// Every name that is not a plain file (or free) is refused before the drive is touched; links
// are followed to where the image would land.
TEST(ImageCommand, RefusesDestinationsThatAreNotAFileOrLieOnTheSource) {
    struct Case {
        std::string name;
        std::function<fs::path(Machine&, const test::TempDir&)> setup; // returns the output
        std::function<std::string(const test::TempDir&)> error;
    };
    const auto on_stick = [](Machine& m, const test::TempDir& d) {
        fs::create_directory(d / "stick");
        m.place(d / "stick", kStick, 1 << 20);
    };
    const auto text = [](const std::string& prefix, const std::string& name) {
        return [prefix, name](const test::TempDir& d) {
            return prefix + core::platform::path_text(d / name);
        };
    };
    const auto same_disk = [](const test::TempDir&) { return kSameDisk; };
    const Case cases[] = {
        {"existing folder",
         [](Machine&, const test::TempDir& d) {
             fs::create_directory(d / "usb.img");
             return d / "usb.img";
         },
         text("image output is a folder, not a file: ", "usb.img")},
        {"device node", [](Machine&, const test::TempDir&) { return fs::path("/dev/null"); },
         [](const test::TempDir&) {
             return std::string("image output is not a regular file: /dev/null");
         }},
        {"link to a device node",
         [](Machine&, const test::TempDir& d) {
             fs::create_symlink("/dev/null", d / "usb.img");
             return d / "usb.img";
         },
         text("image output is not a regular file: ", "usb.img")},
        {"folder in the checkpoint's place",
         [](Machine&, const test::TempDir& d) {
             fs::create_directory(d / "usb.img.partial.json");
             return d / "usb.img";
         },
         text("image checkpoint is not a regular file: ", "usb.img.partial.json")},
#ifndef _WIN32
        // A link there would resume from whatever it leads to, or start afresh beside it.
        {"link in the checkpoint's place",
         [](Machine&, const test::TempDir& d) {
             test::write_file(d / "elsewhere.json", {});
             fs::create_symlink(d / "elsewhere.json", d / "usb.img.partial.json");
             return d / "usb.img";
         },
         text("image checkpoint is not a regular file: ", "usb.img.partial.json")},
        {"link to nothing in the checkpoint's place",
         [](Machine&, const test::TempDir& d) {
             fs::create_symlink(d / "nothing.json", d / "usb.img.partial.json");
             return d / "usb.img";
         },
         text("image checkpoint is not a regular file: ", "usb.img.partial.json")},
#endif
        {"dangling link into the source's disk",
         [&](Machine& m, const test::TempDir& d) {
             on_stick(m, d);
             fs::create_symlink(d / "stick" / "usb.img", d / "usb.img");
             return d / "usb.img";
         },
         same_disk},
        {"folder link into the source's disk",
         [&](Machine& m, const test::TempDir& d) {
             on_stick(m, d);
             fs::create_directory_symlink(d / "stick", d / "link");
             return d / "link" / "usb.img";
         },
         same_disk},
        {"image linked off the source's disk from a folder on it",
         [&](Machine& m, const test::TempDir& d) {
             // The image lies elsewhere, its checkpoint would lie beside the link.
             on_stick(m, d);
             fs::create_directory(d / "other");
             test::write_file(d / "other" / "usb.img", {});
             fs::create_symlink(d / "other" / "usb.img", d / "stick" / "usb.img");
             return d / "stick" / "usb.img";
         },
         same_disk},
        {"missing folder", [](Machine&, const test::TempDir& d) { return d / "gone" / "usb.img"; },
         text("image output folder does not exist: ", "gone")},
        {"link to a missing file in a folder that is there",
         [](Machine&, const test::TempDir& d) {
             fs::create_symlink(d / "usb.bin", d / "usb.img");
             return d / "usb.img";
         },
         text("image output is a link to a missing file: ", "usb.img")},
        {"disk that cannot be established",
         [](Machine&, const test::TempDir&) { return fs::path("/proc/kestrel-nowhere.img"); },
         [](const test::TempDir&) {
             return "cannot tell which disk holds the image destination: " +
                    core::IoError::from_os(test::native_error::not_found()).text();
         }},
    };
    for (const By by : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(by_name(by) + " " + c.name);
            test::TempDir dir;
            Machine m(8192, dir.path());
            const fs::path output = c.setup(m, dir);
            Machine probed_only(8192, dir.path());
            if (by == By::Volume) {
                ASSERT_TRUE(core::probe_drive_letter(probed_only.os, kStickLetter));
            }
            EXPECT_EQ(image(m, by, output).error, c.error(dir));
            EXPECT_LE(m.reading_opens(), probed_only.reading_opens());
            EXPECT_EQ(m.os.reads(), 0U);
            EXPECT_FALSE(fs::exists(dir / "stick" / "usb.img") &&
                         !fs::is_symlink(dir / "stick" / "usb.img"));
            EXPECT_FALSE(fs::exists(dir / "stick" / "usb.img.partial.json"));
            EXPECT_FALSE(fs::exists(dir / "usb.bin"));
            m.expect_clean();
        }
    }
}

#ifndef _WIN32
// Another process moving the output folder or the output name mid-run: the run's files stay in
// the folder it held, or the run fails; nothing lands in a folder on the source's disk.
TEST(ImageCommand, ARunWritesOnlyIntoTheFolderItHeld) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> at_first_read, at_third_read;
        fs::path held, image; // under the test folder, once the run has ended
    };
    const auto replace_folder = [](const fs::path& d) {
        fs::rename(d / "out", d / "out.moved");
        fs::create_directory_symlink(d / "stick", d / "out");
    };
    const Case cases[] = {
        {"folder replaced by a link to a folder on the source",
         replace_folder,
         {},
         "out.moved",
         "usb.img"},
        {"folder toggled to a link to a folder on the source and back", replace_folder,
         [](const fs::path& d) {
             fs::remove(d / "out");
             fs::rename(d / "out.moved", d / "out");
         },
         "out", "usb.img"},
        {"output name made a link to a file on the source",
         [](const fs::path& d) {
             fs::rename(d / "out" / "usb.img", d / "out" / "usb.img.moved");
             fs::create_symlink(d / "stick" / "usb.img", d / "out" / "usb.img");
         },
         {},
         "out",
         "usb.img.moved"},
    };
    for (const By by : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(by_name(by) + " " + c.name);
            test::TempDir dir;
            fs::create_directories(dir / "out");
            fs::create_directories(dir / "stick");
            test::write_file(dir / "stick" / "usb.img", {});
            Machine m(4 * 1048576, dir.path());
            m.place(dir / "stick", kStick, 1 << 30);
            std::set<std::string> on_source; // what the stick's folder held during the run
            const auto look = [&](SimulatedOs&) {
                for (const auto& entry : fs::directory_iterator(dir / "stick")) {
                    on_source.insert(entry.path().filename().string());
                }
            };
            m.os.after_reads(1, [&](SimulatedOs& os) {
                c.at_first_read(dir.path());
                look(os);
            });
            for (std::uint64_t n = 2; n <= 4; ++n) {
                m.os.after_reads(n, look);
            }
            if (c.at_third_read) {
                m.os.after_reads(3, [&](SimulatedOs&) { c.at_third_read(dir.path()); });
            }
            const Ran r = image(m, by, dir / "out" / "usb.img");
            look(m.os);
            EXPECT_EQ(on_source, std::set<std::string>{"usb.img"});
            EXPECT_EQ(fs::file_size(dir / "stick" / "usb.img"), 0U);
            if (r.error.empty()) {
                EXPECT_NE(r.out.find("\"complete\": true"), std::string::npos);
                EXPECT_EQ(test::read_file(dir / c.held / c.image), m.data);
                for (const auto& entry : fs::directory_iterator(dir / c.held)) {
                    EXPECT_EQ(entry.path().string().find(".partial.json"), std::string::npos)
                        << entry.path();
                }
            }
            m.expect_clean();
        }
    }
}
#endif

#ifndef _WIN32
// The image's name and the output as given are checked before the result is printed: a run
// nothing interfered with ends complete on each kind of folder it writes to, also through a link
// to a plain file or a linked folder, and on exFAT through FUSE, whose driver makes up its file
// numbers.
TEST(ImageCommand, AnUntouchedRunEndsCompleteWhereverItsImageLies) {
    const auto fuse = test::FuseFolder::exfat();
    struct Case {
        std::string name;
        fs::path folder;
        bool named_by_link;
        bool through_linked_folder = false; // the output given through a link to its folder
    };
    test::TempDir dir;
    std::vector<Case> cases{{"test folder", dir.path(), false},
                            {"test folder, named by a link", dir.path(), true},
                            {"test folder, through a linked folder", dir.path(), false, true}};
    if (fuse) {
        cases.push_back({"exFAT through FUSE", fuse->path(), false});
        cases.push_back({"exFAT through FUSE, through a linked folder", fuse->path(), false, true});
    }
    int links = 0;
    for (const By by : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(by_name(by) + " " + c.name);
            const std::string tag = by_name(by) + (c.named_by_link ? "-link" : "") +
                                    (c.through_linked_folder ? "-via" : "");
            const fs::path folder = c.folder / tag;
            fs::create_directory(folder);
            fs::path written = folder / "usb.img";
            if (c.named_by_link) {
                test::write_file(folder / "target.img", {});
                fs::create_symlink(folder / "target.img", written);
                written = folder / "target.img";
            }
            fs::path given = folder / "usb.img";
            if (c.through_linked_folder) {
                const fs::path link = dir / ("folder-link-" + std::to_string(links++));
                fs::create_directory_symlink(folder, link);
                given = link / "usb.img";
            }
            Machine m(2 * 1048576 + 4096, folder);
            m.place(dir.path(), test::StickMachine::other_disk, 1 << 30); // where the links lie
            const Ran r = image(m, by, given);
            ASSERT_EQ(r.error, "");
            EXPECT_NE(r.out.find("\"complete\": true"), std::string::npos);
            EXPECT_EQ(test::read_file(written), m.data);
            EXPECT_FALSE(fs::exists(folder / "usb.img.partial.json"));
            m.expect_clean();
        }
    }
    if (!fuse)
        GTEST_SKIP() << "exFAT through FUSE cannot be mounted here; the other folders passed";
}
#endif

// The checkpoint's length is taken from the opened file: one larger than any the engine writes
// is refused unread, however large its sparse length.
TEST(ImageCommand, ACheckpointLargerThanTheLimitIsRefusedUnread) {
    const std::uint64_t limit = 64 * 1048576;
    for (const By by : kBoth) {
        for (const std::uint64_t length : {limit + 1, std::uint64_t{3} << 30}) {
            SCOPED_TRACE(by_name(by) + " " + std::to_string(length));
            test::TempDir dir;
            Machine m(8192, dir.path());
            test::write_file(dir / "usb.img", std::vector<std::uint8_t>(4096));
            test::write_file(dir / "usb.img.partial.json", {});
            fs::resize_file(dir / "usb.img.partial.json", length);
            EXPECT_EQ(image(m, by, dir / "usb.img").error,
                      "image checkpoint is larger than the limit of 67108864 bytes: " +
                          core::platform::path_text(dir / "usb.img.partial.json"));
            EXPECT_EQ(m.os.reads(), 0U);
            EXPECT_EQ(fs::file_size(dir / "usb.img"), 4096U);
            m.expect_clean();
        }
    }
}

// Another run making the same new output between this run's checks: the refusal, if any, names
// the other run, never a link to a missing file.
TEST(ImageCommand, AnOutputMadeMeanwhileByAnotherRunIsNamedAsSuch) {
    for (const By by : kBoth) {
        for (const bool sibling_locks : {true, false}) {
            SCOPED_TRACE(by_name(by) + (sibling_locks ? " made and locked" : " made, not locked"));
            test::TempDir dir;
            Machine m(8192, dir.path());
            const fs::path output = dir / "usb.img";
            std::optional<test::HeldByAnotherRun> sibling;
            m.os.on_disk_query([&] {
                if (sibling_locks) {
                    sibling.emplace(output);
                } else {
                    test::write_file(output, {});
                }
            });
            const Ran r = image(m, by, output);
            if (sibling_locks) {
                ASSERT_TRUE(sibling);
                EXPECT_EQ(sibling->trouble(), "");
                EXPECT_EQ(r.error,
                          "image output is being written by another imaging run or another "
                          "program: " +
                              core::platform::path_text(output));
                EXPECT_EQ(m.os.reads(), 0U);
            } else {
                EXPECT_EQ(r.error, "");
                EXPECT_EQ(test::read_file(output), m.data);
            }
            m.expect_clean();
        }
    }
}

TEST(ImageCommand, ALinkThatLeadsNowhereFailsAtOnce) {
    test::TempDir dir;
    fs::create_directory(dir / "gone");
    Machine m(8192, dir.path());
    fs::create_symlink(dir / "gone" / "usb.img", dir / "usb.img");
    fs::remove(dir / "gone");
    const auto started = std::chrono::steady_clock::now();
    const Ran r = image(m, By::PhysicalDrive, dir / "usb.img");
    // Generous: only the old endless open loop misses it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r.error, "image output is a link to a missing file: " +
                           core::platform::path_text(dir / "usb.img"));
    EXPECT_EQ(m.os.reads(), 0U);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    m.expect_clean();
}

TEST(CheckpointFile, ReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    test::write_file(dir / "victim", {'k', 'e', 'e', 'p'});
    fs::create_symlink(dir / "victim", dir / "usb.img.partial.json");
    const auto checkpoint =
        core::build_image_checkpoint(test::usb_identity(8192), 0, sha_of({}), {});
    ASSERT_TRUE(write_checkpoint_file(dir / "usb.img.partial.json", checkpoint));
    EXPECT_EQ(test::read_file(dir / "victim"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::is_symlink(dir / "usb.img.partial.json"));
    const auto loaded = load_image_checkpoint(dir / "usb.img.partial.json", 0);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(**loaded, checkpoint);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A staged checkpoint is not the checkpoint until published, and one dropped unpublished (a run
// that failed between the two) leaves the last published one and no temporary file.
TEST(CheckpointFile, AStagedCheckpointCountsOnlyOncePublished) {
    test::TempDir dir;
    const fs::path path = dir / "usb.img.partial.json";
    const auto at = [](std::uint64_t bytes) {
        return core::build_image_checkpoint(test::usb_identity(8192), bytes,
                                            sha_of(std::vector<std::uint8_t>(bytes, 0)), {});
    };
    const auto stored = [&]() {
        const auto loaded = load_image_checkpoint(path, 0);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded && *loaded ? (*loaded)->bytes_written : ~std::uint64_t{0};
    };
    const auto files = [&]() {
        return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    };
    ASSERT_TRUE(write_checkpoint_file(path, at(0)));
    {
        core::CheckpointFile checkpoints(path);
        EXPECT_FALSE(checkpoints.publish()) << "nothing staged";
        ASSERT_TRUE(checkpoints.stage(at(4096)));
        EXPECT_EQ(stored(), 0u);
        EXPECT_EQ(files(), 2);
        ASSERT_TRUE(checkpoints.publish());
        EXPECT_EQ(stored(), 4096u);
        EXPECT_EQ(files(), 1);
        ASSERT_TRUE(checkpoints.stage(at(8192)));
        EXPECT_EQ(files(), 2);
    }
    EXPECT_EQ(stored(), 4096u);
    EXPECT_EQ(files(), 1);
}

// The standard error of a child run, one progress line at a time: each line waits for the parent
// to take it, as a write to a slow reader would, so the parent can kill the child at an exact line.
class LockstepLines final : public std::streambuf {
  public:
    LockstepLines(int lines_fd, int ack_fd) : lines_fd_(lines_fd), ack_fd_(ack_fd) {}

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        line_.push_back(traits_type::to_char_type(c));
        if (line_.back() == '\n') {
            std::size_t done = 0;
            while (done < line_.size()) {
                const ssize_t n = ::write(lines_fd_, line_.data() + done, line_.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            line_.clear();
            char ack = 0;
            while (::read(ack_fd_, &ack, 1) < 0 && errno == EINTR) {
            }
        }
        return c;
    }

  private:
    int lines_fd_;
    int ack_fd_;
    std::string line_;
};

// Runs killed with SIGKILL, each resumed by the next, until one reports: every chain ends in the
// drive's image, byte for byte, with the right digest, and no file but the image and its result
// stays. Kills land in the first 50 ms, at an exact progress line (the last one included: a
// finished image whose result was never written, which the next run must report complete
// without imaging again), or at a random delay after a line, scaled by how long this child takes
// per chunk. What happens is tied to the child's progress, never to the speed of the machine.
TEST(ImageCommand, RunsKilledAtRandomResumeToTheDrivesImage) {
    constexpr std::uint64_t chunk = 1048576;
    constexpr std::uint64_t capacity = 6 * chunk + 4096;
    constexpr int kills_wanted = 30;
    const auto data = test::pattern_bytes(capacity);
    using Clock = std::chrono::steady_clock;

    struct Child {
        pid_t pid = -1;
        int lines = -1; // the child's progress lines
        int ack = -1;   // one byte lets the child go on after a line
    };
    const auto start_child = [&](const fs::path& folder) {
        int lines[2], ack[2];
        if (::pipe(lines) != 0 || ::pipe(ack) != 0) {
            return Child{};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(lines[0]);
            ::close(ack[1]);
            Machine m(capacity, folder);
            std::ofstream out(folder / "out.json", std::ios::binary | std::ios::trunc);
            LockstepLines lockstep(lines[1], ack[0]);
            std::ostream err(&lockstep);
            err << "START\n"; // the run begins
            const Outcome r =
                run_image_physical_drive_on(m.os, {kStick, folder / "usb.img", true}, {out, err});
            if (!r) {
                std::ofstream(folder / "error.txt") << r.error();
            }
            ::_exit(r ? 0 : 3);
        }
        ::close(lines[1]);
        ::close(ack[0]);
        return Child{pid, lines[0], ack[1]};
    };

    enum Mode { InFirst50ms, BlockedAtLine, AfterLine, BlockedAtLastLine, NoKill };
    // The modes come from a generator of their own, so the chains they make are the same on
    // every machine; the delays and lines from another.
    std::mt19937 mode_random(20261216), random(7);
    std::discrete_distribution<int> mode_of({2, 2, 3, 1, 1});
    int kills = 0, chains = 0, reported_after_unreported = 0;
    // What one chunk costs here: the longest time between two progress lines of a run, averaged
    // over the runs so far.
    Clock::duration chunk_time{};
    while (kills < kills_wanted) {
        test::TempDir dir;
        bool finished_unreported = false;
        ++chains;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100) << "no run finished";
            const Mode mode = static_cast<Mode>(mode_of(mode_random));
            const Child child = start_child(dir.path());
            ASSERT_GE(child.pid, 0);
            std::optional<Clock::time_point> deadline;
            std::string pending;
            std::size_t index = 0, target = 0;
            bool started_run = false, killed = false;
            auto last_line = Clock::now();
            Clock::duration longest_gap{};
            const auto kill_child = [&] {
                ::kill(child.pid, SIGKILL);
                killed = true;
            };
            while (!killed) {
                int timeout_ms = 60000; // only a hung child waits that long
                if (deadline) {
                    timeout_ms = static_cast<int>(std::max<long long>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                 Clock::now())
                               .count()));
                }
                pollfd p{child.lines, POLLIN, 0};
                const int ready = ::poll(&p, 1, timeout_ms);
                if (ready == 0) {
                    ASSERT_TRUE(deadline) << "the child stalled";
                    kill_child();
                    break;
                }
                char buffer[256];
                const ssize_t n = ::read(child.lines, buffer, sizeof buffer);
                if (n <= 0) {
                    break; // the child has ended
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; !killed && (end = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    const auto now = Clock::now();
                    const char go = 1;
                    if (!started_run) {
                        started_run = true;
                        last_line = now;
                        if (mode == InFirst50ms) {
                            deadline =
                                now + std::chrono::microseconds(
                                          std::uniform_int_distribution<int>(0, 50000)(random));
                        }
                        ASSERT_EQ(::write(child.ack, &go, 1), 1);
                        continue;
                    }
                    if (index > 0) {
                        longest_gap = std::max(longest_gap, now - last_line);
                    }
                    last_line = now;
                    if (index == 0) {
                        // "PROGRESS=K/total": this run has one line, then two per chunk left.
                        const std::uint64_t from = std::stoull(line.substr(9));
                        const std::uint64_t lines = 1 + 2 * ((capacity - from + chunk - 1) / chunk);
                        target =
                            mode == BlockedAtLastLine
                                ? lines - 1
                                : std::uniform_int_distribution<std::size_t>(0, lines - 1)(random);
                    }
                    if ((mode == BlockedAtLine || mode == BlockedAtLastLine) && index == target) {
                        kill_child();
                        break;
                    }
                    ASSERT_EQ(::write(child.ack, &go, 1), 1);
                    if (mode == AfterLine && index == target) {
                        // Up to two chunks' time of this machine: inside the write, the digest,
                        // the checkpoint's store, or after the last line in the result's.
                        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                            2 * std::max(chunk_time, longest_gap));
                        deadline =
                            now +
                            std::chrono::microseconds(std::uniform_int_distribution<long long>(
                                0, std::max<long long>(1000, span.count()))(random));
                    }
                    ++index;
                }
            }
            if (longest_gap.count() > 0) {
                chunk_time =
                    chunk_time.count() == 0 ? longest_gap : (3 * chunk_time + longest_gap) / 4;
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
            ::close(child.lines);
            ::close(child.ack);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                const auto e = test::read_file(dir / "error.txt");
                FAIL() << std::string(e.begin(), e.end()) << " (attempt " << attempt << " of chain "
                       << chains << ")";
            }
            const bool done = fs::exists(dir / "out.json") && fs::file_size(dir / "out.json") > 0;
            if (WIFSIGNALED(status)) {
                ++kills;
            }
            if (done) {
                EXPECT_EQ(test::read_file(dir / "usb.img"), data);
                const auto doc = test::read_file(dir / "out.json");
                const std::string text(doc.begin(), doc.end());
                EXPECT_NE(text.find("\"sha256\": \"" + sha_of(data) + "\""), std::string::npos);
                EXPECT_NE(text.find("\"complete\": true"), std::string::npos);
                if (finished_unreported) {
                    // Reported from its checkpoint, not imaged again.
                    EXPECT_NE(text.find("\"resumed_from\": " + std::to_string(capacity) + ","),
                              std::string::npos)
                        << text;
                    ++reported_after_unreported;
                }
                if (WIFEXITED(status)) {
                    std::set<std::string> names;
                    for (const auto& e : fs::directory_iterator(dir.path())) {
                        names.insert(e.path().filename().string());
                    }
                    EXPECT_EQ(names, (std::set<std::string>{"out.json", "usb.img"}));
                }
                break;
            }
            // A finished image without its result: the checkpoint must still describe it whole.
            if (fs::exists(dir / "usb.img") && fs::file_size(dir / "usb.img") == capacity) {
                const auto checkpoint =
                    load_image_checkpoint(dir / "usb.img.partial.json", capacity);
                ASSERT_TRUE(checkpoint) << checkpoint.error();
                if (*checkpoint && (*checkpoint)->bytes_written == capacity) {
                    finished_unreported = true;
                }
            }
        }
    }
    EXPECT_GT(reported_after_unreported, 0);
}
#endif

#ifndef _WIN32
// The real program body over the linux layer: a USB stick that is a loop device, described by a
// fixture sysfs tree beside the disk that holds "/".
TEST(ImageCommand, ImagesALoopDeviceDescribedAsAUsbStick) {
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(3 * 1048576 + 4096);
    std::string why;
    const auto stick = test::attach_loop_stick(dir.path(), bytes, false, why);
    if (!stick)
        GTEST_SKIP() << why;
    ASSERT_TRUE(stick->tree_made);

    fs::create_directories(dir / "out");
    core::platform::LinuxOs os(stick->sys, stick->dev);
    std::ostringstream out, err;
    const Outcome r = run_image_volume_on(os, {'D', dir / "out" / "usb.img", true}, {out, err});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out" / "usb.img"), bytes);
    EXPECT_NE(out.str().find("\"sha256\": \"" + sha_of(bytes) + "\""), std::string::npos);
    EXPECT_TRUE(err.str().ends_with(progress_lines({bytes.size()}, bytes.size())));
    EXPECT_FALSE(fs::exists(dir / "out" / "usb.img.partial.json"));
}

// The built program imaging a loop device that a fixture sysfs tree presents as a USB stick, in a
// mount namespace of its own where that tree is /sys and /dev. With a file system of its own, the
// stick is ext2 mounted read-write at "src": a folder and files there lie on the source.
class RealStick {
  public:
    enum Medium { pattern, mounted_file_system };
    explicit RealStick(Medium medium = pattern) {
        const auto root = core::platform::LinuxOs::block_device_of_path("/");
        if (!root) {
            skip_ = "\"/\" is on no block device here";
            return;
        }
        if (medium == mounted_file_system) {
            if (!test::tool_available("mkfs.ext2")) {
                skip_ = "mkfs.ext2 is not installed";
                return;
            }
            test::write_file(dir_ / "stick.bin", std::vector<std::uint8_t>(8 * 1048576));
            if (!test::run_tool("mkfs.ext2 -q -F " + test::quoted(dir_ / "stick.bin") + " 2>&1")) {
                skip_ = "mkfs.ext2 failed";
                return;
            }
        } else {
            test::write_file(dir_ / "stick.bin", bytes_);
        }
        auto loop = test::LoopDevice::attach(dir_ / "stick.bin", medium == mounted_file_system);
        if (!loop) {
            skip_ = "no loop devices here";
            return;
        }
        loop_.emplace(std::move(*loop));
        if (!test::make_usb_stick_tree(dir_ / "sys", dir_ / "dev", *root, loop_->device())) {
            skip_ = "cannot make a device node here";
            return;
        }
        core::platform::LinuxOs os(dir_ / "sys", dir_ / "dev");
        const auto listing = core::list_external_drives(os);
        if (!listing || listing->drives.size() != 1) {
            ADD_FAILURE() << "the fixture tree lists no stick";
            skip_ = "the fixture tree lists no stick";
            return;
        }
        letter_ = listing->drives[0].drive_letter;
        identity_ = listing->drives[0].identity;
        fs::create_directories(dir_ / "out");
        if (!test::run_tool("unshare --mount --propagation private true 2>/dev/null")) {
            skip_ = "no private mount namespace here";
            return;
        }
        if (medium == mounted_file_system) {
            fs::create_directories(source());
            mounted_ = test::run_tool("mount -t ext2 -o rw,noatime " + loop_->path() + " " +
                                      test::quoted(source()) + " 2>/dev/null");
            if (!mounted_) {
                skip_ = "cannot mount ext2 here";
            }
        }
    }
    RealStick(const RealStick&) = delete;
    RealStick& operator=(const RealStick&) = delete;
    ~RealStick() {
        if (mounted_) {
            test::run_tool("umount " + test::quoted(source()) + " 2>/dev/null");
        }
    }
    const std::string& skip() const { return skip_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // As the program sees the stick.
    const DeviceIdentity& identity() const { return identity_; }
    fs::path output() const { return dir_ / "out" / "usb.img"; }
    fs::path path(const std::string& name) const { return dir_ / name; }
    // Where the stick's own file system is mounted.
    fs::path source() const { return dir_ / "src"; }
    // The stick's bytes as they are now, written through by its file system.
    std::vector<std::uint8_t> source_bytes() const {
        ::sync();
        return test::read_file(dir_ / "stick.bin");
    }

    // A shell line that runs `kestrel-recovery-cli image` on the stick, `wrapper` in front of it.
    std::string command(const std::string& wrapper = "", const fs::path& image = {}) const {
        return "unshare --mount --propagation private sh -c " +
               test::quoted("mount --bind " + test::quoted(dir_ / "sys") +
                            " /sys && mount --bind " + test::quoted(dir_ / "dev") +
                            " /dev && exec " + wrapper + " " +
                            test::quoted(fs::path(KESTREL_CLI_PATH)) + " image --volume " +
                            std::string(1, letter_) + " --output " +
                            test::quoted(image.empty() ? output() : image));
    }
    // Runs it to the end under strace, tracing `calls` into `log`; whether it succeeded.
    bool run_traced(const fs::path& log, const std::string& calls) const {
        const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " +
                                 // LeakSanitizer cannot run under a tracer; other builds ignore it.
                                 command("env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " +
                                         test::quoted(log) + " -e trace=" + calls) +
                                 " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    // Runs it to the end, `wrapper` in front of it: the exit code, standard output and standard
    // error.
    int run(std::string& out, std::string& err, const std::string& stdout_to = "",
            const std::string& wrapper = "") const {
        const fs::path out_file = dir_ / "stdout", err_file = dir_ / "stderr";
        const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command(wrapper) + " >" +
                                 (stdout_to.empty() ? test::quoted(out_file) : stdout_to) + " 2>" +
                                 test::quoted(err_file);
        const int status = std::system(line.c_str());
        const auto text = [](const fs::path& p) {
            if (!fs::exists(p)) {
                return std::string();
            }
            const auto b = test::read_file(p);
            return std::string(b.begin(), b.end());
        };
        out = stdout_to.empty() ? text(out_file) : "";
        err = text(err_file);
        fs::remove(out_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    test::TempDir dir_;
    std::vector<std::uint8_t> bytes_ = test::pattern_bytes(3 * 1048576 + 4096, 5);
    std::optional<test::LoopDevice> loop_;
    char letter_ = 0;
    DeviceIdentity identity_;
    bool mounted_ = false;
    std::string skip_;
};

// A real program run held at its first progress line: its standard error is a pipe filled
// before it starts, and that line, which comes once the run holds its files and has stored its
// first checkpoint, waits until finish() drains the pipe.
class HeldRun {
  public:
    HeldRun() = default;
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;
    ~HeldRun() {
        if (pid_ > 0) { // a test that stopped midway
            ::kill(pid_, SIGKILL);
        }
        if (err_ >= 0) {
            (void)finish();
        }
    }

    // Runs the shell line `line`, its standard output to `out_file`; returns once `checkpoint`
    // exists.
    testing::AssertionResult start(const std::string& line, const fs::path& out_file,
                                   const fs::path& checkpoint) {
        return start(line, out_file, [&] { return fs::exists(checkpoint); });
    }
    // The same, returning once `stored()` says the run has stored its first checkpoint.
    testing::AssertionResult start(const std::string& line, const fs::path& out_file,
                                   const std::function<bool()>& stored) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
            return testing::AssertionFailure() << "no pipe";
        }
        const std::string filler(4096, 'f');
        for (ssize_t n = 0; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) {
            filled_ += static_cast<std::size_t>(n);
        }
        const std::string shell = "PATH=\"$PATH:/usr/sbin:/sbin\" exec " + line;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::fcntl(fds[1], F_SETFL, 0);
            ::dup2(fds[1], 2);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        err_ = fds[0];
        if (pid_ < 0) {
            return testing::AssertionFailure() << "no fork";
        }
        // Only a bound on a run that never gets there.
        const auto started = std::chrono::steady_clock::now();
        while (!stored()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                return testing::AssertionFailure() << "the run ended early";
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
                return testing::AssertionFailure() << "no checkpoint within a minute";
            }
            ::usleep(2000);
        }
        return testing::AssertionSuccess();
    }

    struct Ended {
        int exit_code;   // -1 when killed
        std::string err; // without the filler
    };
    // Lets the run go on and waits for its end.
    Ended finish() {
        std::string err;
        char buffer[4096];
        for (ssize_t n = 0; (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
            err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err_);
        err_ = -1;
        int status = 0;
        const pid_t ended = pid_ > 0 ? ::waitpid(pid_, &status, 0) : -1;
        pid_ = -1;
        return {ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                err.substr(std::min(filled_, err.size()))};
    }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::size_t filled_ = 0;
};

// Two real command-line processes on one image: the first holds the image for its whole run, the
// second is refused at once and touches nothing.
TEST(ImageCommand, ASecondRunOnTheSameImageIsRefusedAtOnce) {
    RealStick stick;
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    const fs::path output = stick.output();
    HeldRun first;
    ASSERT_TRUE(
        first.start(stick.command(), stick.path("first.json"), output.string() + ".partial.json"));

    // The same image, by another name through a link.
    fs::create_directories(stick.path("alias"));
    fs::create_symlink(output, stick.path("alias") / "usb.img");
    for (const fs::path& second_output : {output, stick.path("alias") / "usb.img"}) {
        SCOPED_TRACE(second_output.string());
        std::string second_err;
        const bool second_ok = test::run_tool(
            "timeout 60 " + stick.command("", second_output) + " 2>&1 >/dev/null", &second_err);
        EXPECT_FALSE(second_ok);
        EXPECT_EQ(second_err, "KESTREL_ERROR=image output is being written by another imaging "
                              "run or another program: " +
                                  second_output.string() + "\n");
    }
    EXPECT_EQ(fs::file_size(output), 0U); // the first run is still held at its start

    const HeldRun::Ended ended = first.finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(test::read_file(output), stick.bytes());
    EXPECT_NE(test::read_text(stick.path("first.json"))
                  .find("\"sha256\": \"" + sha_of(stick.bytes()) + "\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(output.string() + ".partial.json"));
}

// The output folder swapped for a link to a folder on the source while the run waits on its
// first progress line: the run finishes in the folder it held (or fails), and the source's bytes
// stay as they were.
TEST(ImageCommand, TheRealProgramKeepsWritingIntoTheFolderItHeld) {
    RealStick stick(RealStick::mounted_file_system);
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    const std::vector<std::uint8_t> before = stick.source_bytes();
    HeldRun run;
    ASSERT_TRUE(run.start(stick.command(), stick.path("result.json"),
                          stick.output().string() + ".partial.json"));
    fs::rename(stick.path("out"), stick.path("out.moved"));
    fs::create_directory_symlink(stick.source(), stick.path("out"));
    const HeldRun::Ended ended = run.finish();

    EXPECT_EQ(stick.source_bytes(), before);
    std::set<std::string> on_source;
    for (const auto& entry : fs::directory_iterator(stick.source())) {
        on_source.insert(entry.path().filename().string());
    }
    EXPECT_EQ(on_source, std::set<std::string>{"lost+found"});
    if (ended.exit_code == 0) {
        EXPECT_NE(test::read_text(stick.path("result.json")).find("\"complete\": true"),
                  std::string::npos);
        EXPECT_EQ(test::read_file(stick.path("out.moved") / "usb.img"), before);
        EXPECT_FALSE(fs::exists(stick.path("out.moved") / "usb.img.partial.json"));
    } else {
        EXPECT_NE(ended.err.find("KESTREL_ERROR="), std::string::npos) << ended.err;
    }
}

// Another process moving the image or its folder away, or putting another file or a link to a
// file on the source under its name, once the real program has opened it: the run fails instead
// of reporting a complete image, and removes nothing, its checkpoint included.
// A folder moved and put back, and an output named through a linked folder or relative to the
// working folder, still end complete.
TEST(ImageCommand, TheRealProgramFailsWhenItsImageWasMovedOrReplaced) {
    RealStick stick(RealStick::mounted_file_system);
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    test::write_text(stick.source() / "photo.jpg", "photo");
    const std::vector<std::uint8_t> before = stick.source_bytes();
    const fs::path output = stick.output();
    const fs::path moved = output.string() + ".moved";
    const fs::path moved_folder = stick.path("out.moved");
    fs::create_directory_symlink(stick.path("out"), stick.path("link"));
    const auto move_folder = [&] {
        fs::rename(stick.path("out"), moved_folder);
        fs::create_directory(stick.path("out"));
    };
    struct Case {
        std::string name;
        std::function<void()> meanwhile = {}; // empty: left alone
        // Read through the output name afterwards, unless the image is there; empty: nothing.
        std::string at_name = {};
        fs::path image_at = {}; // where the image written lies afterwards; empty: nowhere
        fs::path held = {};     // the folder the run held, where its checkpoint lies afterwards
        bool completes = false;
        fs::path given = {}; // the output as the program is given it; empty: `output`
        std::string wrapper = {};
    };
    const Case cases[] = {
        {"replaced by another file",
         [&] {
             test::write_text(stick.path("foreign"), "foreign");
             fs::rename(stick.path("foreign"), output);
         },
         "foreign",
         {},
         stick.path("out")},
        {"replaced by a link to a file on the source",
         [&] {
             fs::remove(output);
             fs::create_symlink(stick.source() / "photo.jpg", output);
         },
         "photo",
         {},
         stick.path("out")},
        {"renamed away", [&] { fs::rename(output, moved); }, "", moved, stick.path("out")},
        {"its folder renamed away, a new empty one in its place", move_folder, "",
         moved_folder / "usb.img", moved_folder},
        {"its folder renamed away, another file under the name",
         [&] {
             move_folder();
             test::write_text(output, "foreign");
         },
         "foreign", moved_folder / "usb.img", moved_folder},
        {"its folder renamed away and back",
         [&] {
             fs::rename(stick.path("out"), moved_folder);
             fs::rename(moved_folder, stick.path("out"));
         },
         "", output, stick.path("out"), true},
        {.name = "named through a linked folder",
         .image_at = output,
         .held = stick.path("out"),
         .completes = true,
         .given = stick.path("link") / "usb.img"},
        {.name = "named relative to the working folder",
         .image_at = output,
         .held = stick.path("out"),
         .completes = true,
         .given = "out/usb.img",
         .wrapper = "env -C " + test::quoted(stick.path(""))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stick.path("out"));
        fs::remove_all(moved_folder);
        fs::create_directories(stick.path("out"));
        const fs::path given = c.given.empty() ? output : c.given;
        HeldRun run;
        ASSERT_TRUE(run.start(stick.command(c.wrapper, given), stick.path("result.json"),
                              output.string() + ".partial.json"));
        if (c.meanwhile) {
            c.meanwhile();
        }
        const HeldRun::Ended ended = run.finish();

        const bool complete =
            test::read_text(stick.path("result.json")).find("\"complete\": true") !=
            std::string::npos;
        EXPECT_EQ(fs::exists(c.held / "usb.img.partial.json"), !c.completes);
        if (c.completes) {
            EXPECT_EQ(ended.exit_code, 0) << ended.err;
            EXPECT_TRUE(complete);
        } else {
            EXPECT_EQ(ended.exit_code, 2) << ended.err;
            EXPECT_TRUE(ended.err.ends_with(
                "KESTREL_ERROR=image output was moved or replaced during the run: " +
                given.string() + "\n"))
                << ended.err;
            EXPECT_FALSE(complete);
        }
        if (c.image_at != output) {
            if (c.at_name.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
            } else {
                EXPECT_EQ(test::read_text(output), c.at_name);
            }
        }
        if (!c.image_at.empty()) {
            std::vector<std::uint8_t> image = test::read_file(c.image_at);
            if (!c.completes) { // what another process added after the bytes written is its own
                image.resize(std::min(image.size(), before.size()));
            }
            EXPECT_EQ(image, before);
        }
        EXPECT_EQ(test::read_text(stick.source() / "photo.jpg"), "photo");
        EXPECT_EQ(stick.source_bytes(), before);
    }
}

// Another process cutting the image short or to nothing, or extending it, while the real program
// holds its first progress line, at the start of a fresh run or with a chunk imaged before: the
// run stops before its next write, which would grow a cut image back over the hole, prints no
// result and keeps its checkpoint.
TEST(ImageCommand, TheRealProgramStopsWhenItsImageIsCutOrExtended) {
    RealStick stick;
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    constexpr std::uint64_t chunk = 1048576;
    const std::vector<std::uint8_t>& bytes = stick.bytes();
    const fs::path output = stick.output();
    const fs::path checkpoint = output.string() + ".partial.json";
    const auto inode = [&] {
        struct stat st {};
        return ::stat(checkpoint.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    struct Case {
        std::string name;
        std::uint64_t imaged; // by an earlier run
        std::uint64_t length; // what the other process leaves
    };
    const Case cases[] = {
        {"extended at the start", 0, bytes.size() + 4096},
        {"cut short", chunk, 4096},
        {"cut to nothing", chunk, 0},
        {"extended", chunk, bytes.size() + 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stick.path("out"));
        fs::create_directories(stick.path("out"));
        if (c.imaged > 0) {
            const std::vector<std::uint8_t> prefix(
                bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.imaged));
            test::write_file(output, prefix);
            ASSERT_TRUE(core::write_checkpoint_file(
                checkpoint,
                core::build_image_checkpoint(stick.identity(), c.imaged, sha_of(prefix), {})));
        }
        // The run's own first checkpoint is a new file renamed over the name.
        const ino_t earlier = inode();
        HeldRun run;
        ASSERT_TRUE(run.start(stick.command(), stick.path("result.json"), [&] {
            const ino_t now = inode();
            return now != 0 && now != earlier;
        }));
        fs::resize_file(output, c.length);
        const HeldRun::Ended ended = run.finish();

        EXPECT_EQ(ended.exit_code, 2) << ended.err;
        EXPECT_TRUE(ended.err.ends_with(
            "KESTREL_ERROR=image output was changed by another process during the run: " +
            output.string() + "\n"))
            << ended.err;
        EXPECT_EQ(test::read_text(stick.path("result.json")), "");
        EXPECT_EQ(fs::file_size(output), c.length);
        const auto kept = core::load_image_checkpoint(checkpoint, 1);
        ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
        EXPECT_EQ((*kept)->bytes_written, c.imaged);
    }
}

// Another process cutting or extending the image in the instant between the real program's look
// at its length and its write of a chunk: the chunk lands at the image's end as it stands then,
// never at its own offset, which would grow a cut back over a hole of zeros, and the look right
// after the write stops the run before the chunk's checkpoint.
TEST(ImageCommand, TheRealProgramNeverGrowsACutImageBackOverAHole) {
    RealStick stick;
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    constexpr std::uint64_t chunk = 1048576;
    const std::vector<std::uint8_t>& bytes = stick.bytes(); // three chunks and 4096 bytes
    const fs::path checkpoint = stick.output().string() + ".partial.json";
    struct Case {
        std::string name;
        std::uint64_t nth;    // the chunk being written
        std::uint64_t length; // what the other process leaves just before it lands
    };
    const Case cases[] = {
        {"cut to nothing", 2, 0},
        {"cut short", 3, 4096},
        {"cut short before the last, short chunk", 4, chunk},
        {"extended", 2, bytes.size() + 4096},
        {"set to the length it had", 3, 2 * chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stick.path("out"));
        fs::create_directories(stick.path("out"));
        fs::remove(stick.path("acted"));
        std::string out, err;
        const int code = stick.run(
            out, err, "",
            test::preload_write_cut(fs::weakly_canonical(stick.output()).string(),
                                    test::CutAt::Write, c.nth, c.length, stick.path("acted")));
        ASSERT_TRUE(fs::exists(stick.path("acted"))) << err;
        const std::uint64_t before = (c.nth - 1) * chunk;
        if (c.length == before) {
            EXPECT_EQ(code, 0) << err;
            EXPECT_EQ(test::read_file(stick.output()), bytes);
            continue;
        }
        EXPECT_EQ(code, 2) << err;
        EXPECT_TRUE(err.ends_with(
            "KESTREL_ERROR=image output was changed by another process during the run: " +
            stick.output().string() + "\n"))
            << err;
        EXPECT_EQ(out, "");
        // The chunk went where the other process left the end.
        const std::uint64_t n = std::min<std::uint64_t>(chunk, bytes.size() - before);
        EXPECT_EQ(fs::file_size(stick.output()), c.length + n);
        const auto kept = core::load_image_checkpoint(checkpoint, 1);
        ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
        EXPECT_EQ((*kept)->bytes_written, before);
    }
}
#endif

#ifndef _WIN32
std::string whole_result_line(std::uint64_t capacity) {
    return "\"resumed_from\": " + std::to_string(capacity) + ",";
}

// A result that could not be written, to a full device or to a reader that stopped taking it,
// leaves the checkpoint: the next run reports the finished image from it, complete.
TEST(ImageCommand, TheRealProgramReportsAFinishedImageWhoseResultWasLost) {
    {
        RealStick stick;
        if (!stick.skip().empty())
            GTEST_SKIP() << stick.skip();
        std::string out, err;
        EXPECT_EQ(stick.run(out, err, "/dev/full"), 2);
        EXPECT_TRUE(err.ends_with(
            "KESTREL_ERROR=cannot write standard output: No space left on device (os error 28)\n"))
            << err;
        EXPECT_TRUE(fs::exists(stick.output().string() + ".partial.json"));
        ASSERT_EQ(stick.run(out, err), 0) << err;
        EXPECT_NE(out.find(whole_result_line(stick.bytes().size())), std::string::npos) << out;
        EXPECT_NE(out.find("\"sha256\": \"" + sha_of(stick.bytes()) + "\""), std::string::npos);
        EXPECT_EQ(test::read_file(stick.output()), stick.bytes());
        EXPECT_FALSE(fs::exists(stick.output().string() + ".partial.json"));
    }

    // Killed after its last progress line, while its result waits for a reader whose pipe is
    // full.
    RealStick stick;
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    ASSERT_EQ(::fcntl(out_pipe[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(out_pipe[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out_pipe[1], F_SETFL, 0), 0);
    // The shell becomes the program: its process is the one that is killed.
    const std::string line = "exec env PATH=\"$PATH:/usr/sbin:/sbin\" " + stick.command();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const std::string last = "PROGRESS=" + std::to_string(stick.bytes().size()) + "/" +
                             std::to_string(stick.bytes().size()) + "\n";
    std::string err;
    char buffer[4096];
    for (ssize_t n; !err.ends_with(last) && (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(err.ends_with(last)) << err;
    // Wait until it is stuck writing its result: later than that it cannot get.
    const auto started = std::chrono::steady_clock::now();
    std::string wchan;
    // "pipe_write", or "anon_pipe_write" on newer kernels.
    while (!wchan.ends_with("pipe_write") &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        ::usleep(1000);
        std::string now;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "wchan") >> now;
        wchan = now;
    }
    EXPECT_TRUE(wchan.ends_with("pipe_write")) << wchan;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    std::string out;
    ASSERT_EQ(stick.run(out, err), 0) << err;
    EXPECT_NE(out.find(whole_result_line(stick.bytes().size())), std::string::npos) << out;
    EXPECT_NE(out.find("\"sha256\": \"" + sha_of(stick.bytes()) + "\""), std::string::npos);
    EXPECT_EQ(test::read_file(stick.output()), stick.bytes());
}

// Whether a rename in `entry` names `target` as its new name: by path, or by name inside the
// folder whose descriptor is `folder_fd`.
bool names_as_target(const std::string& entry, const fs::path& target,
                     const std::optional<std::string>& folder_fd) {
    if (entry.find(", \"" + target.string() + "\"") != std::string::npos) {
        return true;
    }
    return folder_fd && entry.find(", " + *folder_fd + ", \"" + target.filename().string() +
                                   "\"") != std::string::npos;
}

// The first store gives the checkpoint its name; the folder is flushed after that rename, so a
// power cut cannot lose the name while the image keeps the chunks it describes.
TEST(ImageCommand, TheRealProgramFlushesTheFolderAfterCreatingTheCheckpointsName) {
    RealStick stick;
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    if (!test::tool_available("strace"))
        GTEST_SKIP() << "strace is not installed";
    const fs::path log = stick.path("trace");
    ASSERT_TRUE(stick.run_traced(log, "openat,rename,renameat,renameat2,fsync"));
    std::ifstream in(log);
    const fs::path checkpoint = stick.output().string() + ".partial.json";
    const std::string folder = "\"" + stick.output().parent_path().string() + "\"";
    bool renamed = false;
    std::optional<std::string> folder_fd; // the folder held for the run, or one opened to flush it
    bool flushed = false;
    for (std::string entry; std::getline(in, entry) && !flushed;) {
        if (entry.find("openat(") != std::string::npos && entry.find(folder) != std::string::npos &&
            entry.find("O_DIRECTORY") != std::string::npos &&
            entry.find(" = -1") == std::string::npos) {
            folder_fd = entry.substr(entry.rfind("= ") + 2);
        } else if (!renamed) {
            renamed = entry.find("rename") != std::string::npos &&
                      names_as_target(entry, checkpoint, folder_fd);
        } else if (folder_fd && entry.find("fsync(" + *folder_fd + ")") != std::string::npos) {
            flushed = true;
        }
    }
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(flushed);
}

// A power cut must never leave a checkpoint that claims bytes the image lost, nor one whose own
// bytes were lost: each checkpoint is renamed into place only after the image's writes so far and
// the checkpoint's own file have been flushed.
TEST(ImageCommand, TheRealProgramFlushesTheImageAndTheCheckpointBeforeEachRename) {
    RealStick stick;
    if (!stick.skip().empty())
        GTEST_SKIP() << stick.skip();
    if (!test::tool_available("strace"))
        GTEST_SKIP() << "strace is not installed";
    const fs::path log = stick.path("trace");
    ASSERT_TRUE(stick.run_traced(
        log, "openat,close,pwrite64,write,fdatasync,fsync,rename,renameat,renameat2"));

    // By path, or by name inside the held folder.
    const std::string image = "\"" + stick.output().string() + "\"";
    const std::string image_in_folder = ", \"" + stick.output().filename().string() + "\"";
    const std::string temporary = "\"" + stick.output().string() + ".partial.json.";
    const std::string temporary_in_folder =
        ", \"" + stick.output().filename().string() + ".partial.json.";
    const auto temporary_at = [&](const std::string& entry) {
        const auto at = entry.find(temporary);
        return at != std::string::npos ? at : entry.find(temporary_in_folder);
    };
    std::set<std::string> image_fds;
    std::map<std::string, std::string> temporary_fds; // fd -> name
    std::set<std::string> flushed_temporaries;
    bool image_dirty = false;
    int renames = 0;
    const auto call_fd = [](const std::string& entry, const std::string& call) {
        const auto at = entry.find(call + "(");
        if (at == std::string::npos) {
            return std::string();
        }
        const auto from = at + call.size() + 1;
        return entry.substr(from, entry.find_first_of(",)", from) - from);
    };
    const auto result = [](const std::string& entry) {
        return entry.substr(entry.rfind("= ") + 2);
    };
    std::ifstream in(log);
    for (std::string entry; std::getline(in, entry);) {
        if (entry.find("openat(") != std::string::npos &&
            entry.find(" = -1") == std::string::npos) {
            const std::string fd = result(entry);
            image_fds.erase(fd);
            temporary_fds.erase(fd);
            if (entry.find(image + ",") != std::string::npos ||
                entry.find(image_in_folder + ",") != std::string::npos) {
                image_fds.insert(fd);
            } else if (const auto at = temporary_at(entry); at != std::string::npos) {
                const auto from = entry.find('"', at);
                temporary_fds[fd] = entry.substr(from, entry.find('"', from + 1) - from + 1);
            }
            continue;
        }
        const std::string closed = call_fd(entry, "close");
        const std::string written =
            call_fd(entry, entry.find("pwrite64(") != std::string::npos ? "pwrite64" : "write");
        std::string synced = call_fd(entry, "fdatasync");
        if (synced.empty()) {
            synced = call_fd(entry, "fsync");
        }
        if (!closed.empty()) {
            image_fds.erase(closed);
            temporary_fds.erase(closed);
        } else if (!written.empty()) {
            image_dirty = image_dirty || image_fds.contains(written);
        } else if (!synced.empty()) {
            if (image_fds.contains(synced)) {
                image_dirty = false;
            } else if (temporary_fds.contains(synced)) {
                flushed_temporaries.insert(temporary_fds[synced]);
            }
        } else if (entry.find("rename") != std::string::npos &&
                   temporary_at(entry) != std::string::npos) {
            const auto from = entry.find('"', temporary_at(entry));
            const std::string name = entry.substr(from, entry.find('"', from + 1) - from + 1);
            ++renames;
            EXPECT_FALSE(image_dirty) << "renamed over unflushed image writes: " << entry;
            EXPECT_TRUE(flushed_temporaries.contains(name)) << "renamed unflushed: " << entry;
        }
    }
    // The first store, then one per chunk of the 4-chunk stick.
    EXPECT_EQ(renames, 5);
}
#endif

} // namespace
} // namespace kestrel::cli
