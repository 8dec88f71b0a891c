#include "image_command.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/simulated_os.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_stick.hpp"
#include "support/shell_tool.hpp"

#include <csignal>
#include <fcntl.h>
#include <random>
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

// Runs killed with SIGKILL at random moments, each resumed by the next, until one finishes: the
// image is the drive's, byte for byte, with the right digest.
TEST(ImageCommand, RunsKilledAtRandomResumeToTheDrivesImage) {
    constexpr std::uint64_t capacity = 6 * 1048576 + 4096;
    constexpr int kills_wanted = 30;
    const auto data = test::pattern_bytes(capacity);
    const auto run_child = [&](const fs::path& folder) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            Machine m(capacity, folder);
            std::ostringstream out, err;
            const Outcome r =
                run_image_physical_drive_on(m.os, {kStick, folder / "usb.img", true}, {out, err});
            std::ofstream(folder / (r ? "out.json" : "error.txt")) << (r ? out.str() : r.error());
            ::_exit(r ? 0 : 3);
        }
        return pid;
    };
    // Kills are spread over the time one whole run takes here.
    useconds_t full_run_us = 0;
    {
        test::TempDir dir;
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = run_child(dir.path());
        ASSERT_GE(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        full_run_us = static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
    }
    std::mt19937 random(20261216);
    int kills = 0, finished = 0;
    while (kills < kills_wanted) {
        test::TempDir dir;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 200) << "no run finished";
            const pid_t pid = run_child(dir.path());
            ASSERT_GE(pid, 0);
            ::usleep(std::uniform_int_distribution<useconds_t>(0, full_run_us)(random));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                const auto cp = load_image_checkpoint(dir / "usb.img.partial.json", 1);
                const auto e = test::read_file(dir / "error.txt");
                FAIL() << std::string(e.begin(), e.end())
                       << " image=" << fs::file_size(dir / "usb.img") << " checkpoint="
                       << (cp && *cp ? std::to_string((*cp)->bytes_written) : std::string("none"));
            }
            const bool done = WIFEXITED(status) && fs::exists(dir / "out.json");
            const bool complete_unreported = !done && !fs::exists(dir / "usb.img.partial.json") &&
                                             fs::exists(dir / "usb.img") &&
                                             fs::file_size(dir / "usb.img") == capacity;
            if (!done) {
                ++kills;
            }
            if (done || complete_unreported) {
                EXPECT_EQ(test::read_file(dir / "usb.img"), data);
                if (done) {
                    const auto doc = test::read_file(dir / "out.json");
                    EXPECT_NE(std::string(doc.begin(), doc.end())
                                  .find("\"sha256\": \"" + sha_of(data) + "\""),
                              std::string::npos);
                }
                ++finished;
                break;
            }
        }
    }
    EXPECT_GT(finished, 0);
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

// Two real command-line processes on one image, the stick a loop device that each sees as
// /sys and /dev of its own mount namespace: the first holds the image for its whole run, the
// second is refused at once and touches nothing.
TEST(ImageCommand, ASecondRunOnTheSameImageIsRefusedAtOnce) {
    if (!test::run_tool("unshare --mount --propagation private true 2>/dev/null"))
        GTEST_SKIP() << "no private mount namespace here for the command-line program";
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(4 * 1048576 + 4096);
    std::string why;
    const auto stick = test::attach_loop_stick(dir.path(), bytes, false, why);
    if (!stick)
        GTEST_SKIP() << why;
    ASSERT_TRUE(stick->tree_made);
    const fs::path &sys = stick->sys, &dev = stick->dev;
    core::platform::LinuxOs os(sys, dev);
    const auto listing = core::list_external_drives(os);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->drives.size(), 1U);
    fs::create_directories(dir / "out");
    const fs::path output = dir / "out" / "usb.img";
    const auto command = [&](const fs::path& out) {
        return "unshare --mount --propagation private sh -c " +
               test::quoted("mount --bind " + sys.string() + " /sys && mount --bind " +
                            dev.string() + " /dev && exec " KESTREL_CLI_PATH " image --volume " +
                            std::string(1, listing->drives[0].drive_letter) + " --output " +
                            out.string());
    };

    // The first run's standard error is a full pipe: its first progress line, which comes
    // once it holds the image and has stored its first checkpoint, waits until it is drained.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (::write(pipe_fds[1], filler.data(), filler.size()) > 0) {
    }
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::fcntl(pipe_fds[1], F_SETFL, 0);
        ::dup2(pipe_fds[1], 2);
        const int out = ::open((dir / "first.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" exec " + command(output);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(dir / "out" / "usb.img.partial.json")) {
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first run ended early";
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        ::usleep(2000);
    }

    // The same image, by another name through a link.
    fs::create_directories(dir / "alias");
    fs::create_symlink(output, dir / "alias" / "usb.img");
    for (const fs::path& second_output : {output, dir / "alias" / "usb.img"}) {
        SCOPED_TRACE(second_output.string());
        std::string second_err;
        const bool second_ok = test::run_tool(
            "timeout 60 " + command(second_output) + " 2>&1 >/dev/null", &second_err);
        EXPECT_FALSE(second_ok);
        EXPECT_EQ(second_err, "KESTREL_ERROR=image output is being written by another imaging "
                              "run: " +
                                  second_output.string() + "\n");
    }
    EXPECT_EQ(fs::file_size(output), 0U); // the first run is still held at its start

    std::string first_err;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        first_err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << first_err.substr(std::min(first_err.find_first_not_of('f'), first_err.size()));
    EXPECT_EQ(test::read_file(output), bytes);
    const auto document = test::read_file(dir / "first.json");
    EXPECT_NE(
        std::string(document.begin(), document.end()).find("\"sha256\": \"" + sha_of(bytes) + "\""),
        std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out" / "usb.img.partial.json"));
}
#endif

} // namespace
} // namespace kestrel::cli
