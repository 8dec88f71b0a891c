#include "image_command.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel::cli {
namespace {

using core::DeviceIdentity;
using test::FakeImagingReader;

const std::string kNoSpace = "insufficient destination space: available=";

// A machine with one USB stick as drive 3, and scripted answers for everything else.
struct Machine {
    DeviceIdentity identity;
    std::vector<std::uint8_t> data;
    std::function<void(FakeImagingReader&)> script = [](FakeImagingReader&) {};
    // The destination's disk, by letter (Windows paths) or by path (all others).
    std::uint32_t letter_disk = 0;
    std::optional<std::uint32_t> path_disk;
    std::string asked_letters;
    std::optional<std::filesystem::path> asked_path;
    std::uint64_t free = ~std::uint64_t{0};
    std::vector<std::string> log;

    explicit Machine(std::uint64_t capacity)
        : identity(test::usb_identity(capacity)), data(test::pattern_bytes(capacity)) {}

    class Opened : public OpenedDrive {
      public:
        explicit Opened(Machine& m) : m_(m) {}
        ~Opened() override { m_.log.push_back("close"); }
        Result<std::unique_ptr<core::ImagingReader>, std::string>
        bind(const DeviceIdentity& expected) override {
            m_.log.push_back("bind");
            auto reader = std::make_unique<FakeImagingReader>(expected, m_.data);
            m_.script(*reader);
            return std::unique_ptr<core::ImagingReader>(std::move(reader));
        }

      private:
        Machine& m_;
    };

    ImageDriveOps ops() {
        ImageDriveOps o;
        o.disk_of_letter = [this](char letter) -> Result<std::uint32_t, std::string> {
            asked_letters.push_back(letter);
            return letter_disk;
        };
        o.disk_of_path = [this](const std::filesystem::path& p)
            -> Result<std::optional<std::uint32_t>, std::string> {
            asked_path = p;
            return path_disk;
        };
        o.probe_physical_drive = [this](std::uint32_t n) -> Result<DeviceIdentity, std::string> {
            log.push_back("probe " + std::to_string(n));
            return identity;
        };
        o.probe_drive_letter = [this](char l) -> Result<DeviceIdentity, std::string> {
            log.push_back(std::string("probe ") + l);
            return identity;
        };
        o.open_physical_drive_for_imaging =
            [this](const DeviceIdentity&) -> Result<std::unique_ptr<OpenedDrive>, std::string> {
            log.push_back("open");
            return std::unique_ptr<OpenedDrive>(std::make_unique<Opened>(*this));
        };
        o.open_volume_for_imaging =
            [this](char,
                   const DeviceIdentity&) -> Result<std::unique_ptr<OpenedDrive>, std::string> {
            log.push_back("open");
            return std::unique_ptr<OpenedDrive>(std::make_unique<Opened>(*this));
        };
        o.free_space = [this](const std::filesystem::path&) -> Result<std::uint64_t, std::string> {
            return free;
        };
        return o;
    }
};

std::string sha_of(const std::vector<std::uint8_t>& bytes) {
    return core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct Ran {
    std::string error; // empty on success
    std::string out;
    std::string err;
};

Ran image(Machine& m, const std::filesystem::path& output, bool resume = true) {
    std::ostringstream out, err;
    const Outcome r = image_physical_drive({3, output, resume}, m.ops(), {out, err});
    return {r ? "" : r.error(), out.str(), err.str()};
}

std::string progress_lines(std::initializer_list<std::uint64_t> values, std::uint64_t total) {
    std::string s;
    for (const auto v : values) {
        s += "PROGRESS=" + std::to_string(v) + "/" + std::to_string(total) + "\n";
    }
    return s;
}

TEST(ImageCommand, ImagesADriveAndRemovesTheCheckpoint) {
    test::TempDir dir;
    Machine m(8192);
    const auto bad =
        core::SourceError::io("Input/output error (os error 5)", core::IoErrorKind::Uncategorized);
    m.script = [&](FakeImagingReader& r) { r.faults = {{512, test::kAlways, bad}}; };
    const Ran r = image(m, dir / "usb.img");
    ASSERT_EQ(r.error, "");

    auto expected = m.data;
    std::fill_n(expected.begin() + 512, 512, 0);
    EXPECT_EQ(test::read_file(dir / "usb.img"), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "usb.img.partial.json"));
    EXPECT_EQ(r.out,
              "{\n"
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
                  "      \"error\": \"source I/O error (Uncategorized): Input/output error (os "
                  "error 5)\"\n"
                  "    }\n"
                  "  ]\n"
                  "}\n");
    EXPECT_EQ(r.err, progress_lines({0, 0, 8192}, 8192));
    EXPECT_EQ(m.log, (std::vector<std::string>{"probe 3", "open", "bind", "close"}));
}

TEST(ImageCommand, DestinationOnTheSourceDiskIsRefusedBeforeTheDriveIsOpened) {
    test::TempDir dir;
    const std::string same = "image destination is on the source physical disk";
    struct Case {
        std::filesystem::path output;
        std::uint32_t letter_disk;
        std::optional<std::uint32_t> path_disk;
        std::string error;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {dir / "usb.img", 3, 3, same, {}},
        {"usb.img", 3, 3, same, {}}, // judged by the current folder
#ifdef _WIN32
        {"E:\\img\\usb.img", 3, std::nullopt, same, {}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.string());
        Machine m(8192);
        m.letter_disk = c.letter_disk;
        m.path_disk = c.path_disk;
        EXPECT_EQ(image(m, c.output).error, c.error);
        EXPECT_EQ(m.log, c.log);
    }
    Machine relative(8192);
    relative.letter_disk = 3;
    relative.path_disk = 3;
    (void)image(relative, "usb.img");
    const auto current = std::filesystem::current_path();
#ifdef _WIN32
    EXPECT_EQ(relative.asked_letters, current.string().substr(0, 1));
#else
    EXPECT_EQ(relative.asked_path, current / "usb.img");
#endif

    // By letter the drive is probed first, for its disk number, and never opened.
    Machine volume(8192);
    volume.letter_disk = 3;
    volume.path_disk = 3;
    std::ostringstream out, err;
    const Outcome r = image_volume({'F', dir / "usb.img", true}, volume.ops(), {out, err});
    EXPECT_EQ(r.error(), same);
    EXPECT_EQ(volume.log, std::vector<std::string>{"probe F"});
    EXPECT_FALSE(std::filesystem::exists(dir / "usb.img"));
}

TEST(ImageCommand, SpaceCheckCountsThePartialImageAndALaterRunContinuesIt) {
    test::TempDir dir;
    const std::uint64_t capacity = 2 * 1048576 + 10240;
    Machine m(capacity);
    m.free = capacity - 10;
    const Ran refused = image(m, dir / "usb.img");
    EXPECT_EQ(refused.error,
              kNoSpace + std::to_string(capacity - 10) + " required=" + std::to_string(capacity));
    EXPECT_EQ(m.log, (std::vector<std::string>{"probe 3", "open", "close"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "usb.img"));

    // A run that loses the drive after the first chunk leaves image and checkpoint agreeing.
    m.free = capacity;
    m.script = [](FakeImagingReader& r) { r.disconnect_after = 1; };
    const Ran broken = image(m, dir / "usb.img");
    EXPECT_EQ(broken.error, "device disconnected during read");
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, progress_lines({0, 0, 1048576, 1048576}, capacity));
    const auto checkpoint = load_image_checkpoint(dir / "usb.img.partial.json", 1048576);
    ASSERT_TRUE(checkpoint) << checkpoint.error();
    EXPECT_TRUE(core::validate_image_checkpoint(**checkpoint, m.identity, 1048576));

    m.free = capacity - 10;
    m.script = [](FakeImagingReader&) {};
    const Ran resumed = image(m, dir / "usb.img");
    ASSERT_EQ(resumed.error, "");
    EXPECT_NE(resumed.out.find("\"resumed_from\": 1048576,\n"), std::string::npos);
    EXPECT_NE(resumed.out.find("\"sha256\": \"" + sha_of(m.data) + "\""), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
    EXPECT_FALSE(std::filesystem::exists(dir / "usb.img.partial.json"));
}

TEST(ImageCommand, RefusesOutputsItMustNotContinue) {
    Machine m(8192);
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
        test::write_file(dir / "usb.img", c.image);
        if (c.checkpoint_file) {
            std::ofstream(dir / "usb.img.partial.json", std::ios::binary) << *c.checkpoint_file;
        }
        const Ran r = image(m, dir / "usb.img", c.resume);
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_file(dir / "usb.img"), c.image);
        if (c.name == "checkpoint deleted") {
            EXPECT_EQ(r.error, c.error + core::platform::path_text(dir / "usb.img.partial.json"));
        }
    }

    // An empty output without checkpoint starts afresh.
    test::TempDir dir;
    test::write_file(dir / "usb.img", {});
    EXPECT_EQ(image(m, dir / "usb.img").error, "");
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
    const auto free = volume_free_space(dir.path());
    ASSERT_TRUE(free) << free.error();
    EXPECT_GT(*free, 0u);
#ifndef _WIN32 // Windows finds the volume of a folder that does not exist
    const auto missing = volume_free_space(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
#endif
}

} // namespace
} // namespace kestrel::cli
