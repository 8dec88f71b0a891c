// The scan job against the command line's scan of the same real-tool images, and the image
// file's identity.
#include "jobs/scan_job.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"
#include "support/fs_images.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

// One parameter row: the script that builds the images, the folder under the build directory that
// it fills, the image's file name, and an optional length to cut the image to.
struct FixtureImage {
    const char* script;
    const char* folder;
    const char* image;
    // Zero leaves the built image as it is; any other value makes the test scan a truncated copy,
    // so the shared fixture folder keeps the full image for the other rows.
    std::uint64_t cut = 0; // the image cut short at this length, as an interrupted copy leaves it
};

class ScanJobFixtures : public ::testing::TestWithParam<FixtureImage> {};

// The in-process scan job and the command-line tool read the same image, and they must agree on
// the capacity and on the serialized file systems.
TEST_P(ScanJobFixtures, SameScansAsTheCommandLine) {
#ifdef _WIN32
    GTEST_SKIP() << "the fixture tools are Linux programs";
#else
    const FixtureImage& fixture = GetParam();
    const fs::path dir = fs::path(KESTREL_BINARY_DIR) / "fixtures" / fixture.folder;
    // build_fixtures returns a reason only when the image cannot be built, for example when a tool
    // is missing, and that case is skipped rather than failed.
    if (auto skip = test::build_fixtures(fixture.script, dir)) {
        GTEST_SKIP() << *skip;
    }
    fs::path image = dir / fixture.image;
    test::TempDir scratch;
    // The copy lives in scratch, so scratch must outlive both scans because image points into it
    // afterwards.
    if (fixture.cut != 0) {
        fs::copy_file(image, scratch / "cut.img");
        fs::resize_file(scratch / "cut.img", fixture.cut);
        image = scratch / "cut.img";
    }
    auto scanned = run_scan_job(image);
    ASSERT_TRUE(scanned) << scanned.error();
    // The capacity is the file's current length, so for the cut row it is 1,720,000 and not the
    // length the volume claims.
    EXPECT_EQ(scanned->capacity, fs::file_size(image));
    ASSERT_FALSE(scanned->scans.empty());
    EXPECT_FALSE(scanned->scans[0].candidates.empty());
    if (fixture.cut != 0) {
        // rfind with position 0 is a prefix test: the first warning must start with the text, and
        // its offset must equal the cut length followed by a space.
        EXPECT_EQ(scanned->scans[0].warnings.at(0).rfind(
                      "Volume runs past the end of the image and was scanned only as far as the "
                      "image goes: missing byte range offset=" +
                          std::to_string(fixture.cut) + " ",
                      0),
                  0u);
    }

    // Both paths are shell-quoted, so an image path with spaces reaches the tool as a single
    // argument.
    const auto cli = test::run_command(test::shell_quote(KESTREL_CLI_PATH) + " scan --image " +
                                       test::shell_quote(image.string()));
    ASSERT_EQ(cli.status, 0) << cli.output;
    // The output is parsed with its keys kept in the order the tool wrote them, and it is compared
    // with what serialize_file_system_scans makes from the job's scans.
    const auto document = nlohmann::ordered_json::parse(cli.output);
    EXPECT_EQ(document.at("capacity_bytes").get<std::uint64_t>(), scanned->capacity);
    EXPECT_EQ(document.at("filesystems"), core::serialize_file_system_scans(scanned->scans));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    RealTools, ScanJobFixtures,
    ::testing::Values(FixtureImage{"make_fat32_fixtures.sh", "fat32", "super.img"},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "mbr.img"},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "gpt.img"},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "mbr.img", 1'720'000},
                      FixtureImage{"make_exfat_fixtures.sh", "exfat", "exfat.img"}),
    [](const auto& test_info) {
        // Builds the test name from the row. For example, "fat32" and "mbr.img" with a cut give
        // fat32_mbr.img_cut, and the dots then become underscores. The suffix keeps the cut row's
        // name apart from the uncut mbr row.
        std::string name = std::string(test_info.param.folder) + "_" + test_info.param.image;
        if (test_info.param.cut != 0) {
            name += "_cut";
        }
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

TEST(ImageFileIdentity, FileBackedWithThePathAndLength) {
    test::TempDir dir;
    // The non-ASCII file name makes the serial number and the stable id show how path_text renders
    // such a path.
    const fs::path image = dir / "카드 이미지.img";
    test::write_file(image, std::vector<std::uint8_t>(1024, 0));
    auto identity = image_file_identity(image);
    ASSERT_TRUE(identity);
    const std::string text = core::platform::path_text(image);
    EXPECT_EQ(identity->physical_drive_number, 0u);
    EXPECT_EQ(identity->bus_type, core::BusType::Tag::FileBacked);
    EXPECT_EQ(identity->vendor_id, "KESTREL");
    EXPECT_EQ(identity->product_id, "RecoveryImage");
    EXPECT_EQ(identity->serial_number, text);
    EXPECT_EQ(identity->capacity_bytes, 1024u);
    EXPECT_EQ(identity->logical_sector_size, 512u);
    EXPECT_FALSE(identity->physical_sector_size);
    // The stable id joins the path text and the byte length, so the same path with another length
    // gives another id.
    EXPECT_EQ(identity->stable_id, "file:" + text + ":1024");
    EXPECT_EQ(identity->identity_stability, core::IdentityStability::DeviceSerial);
    EXPECT_EQ(identity->system_disk_status, core::SystemDiskStatus::ConfirmedNonSystem);

    // The same file unchanged gives the same id; grown, another.
    EXPECT_EQ(image_file_identity(image)->stable_id, identity->stable_id);
    // Appending one byte in binary append mode takes the length from 1024 to 1025, and that is the
    // only thing that changes in the id.
    std::ofstream(image, std::ios::binary | std::ios::app).write("x", 1);
    EXPECT_EQ(image_file_identity(image)->stable_id, "file:" + text + ":1025");
}

TEST(RunScanJob, EdgeImages) {
    test::TempDir dir;
    // One sector with no partition table: the whole device is one volume.
    test::write_file(dir / "one-sector.img", std::vector<std::uint8_t>(512, 0));
    // 512 zero bytes hold no partition table, so the whole image is scanned as partition 1, the
    // kind is Unknown and there are no candidates.
    auto one = run_scan_job(dir / "one-sector.img");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->capacity, 512u);
    ASSERT_EQ(one->scans.size(), 1u);
    EXPECT_EQ(one->scans[0].partition_index, 1u);
    EXPECT_EQ(one->scans[0].kind, core::FileSystemKind::Unknown);
    EXPECT_TRUE(one->scans[0].candidates.empty());

    // The file does not exist. The job's error must carry the OS error code and must match
    // image_file_identity's error text exactly.
    auto missing = run_scan_job(dir / "no such.img");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error"), std::string::npos) << missing.error();
    EXPECT_EQ(missing.error(), image_file_identity(dir / "no such.img").error());

    // A zero-length file fails on its capacity rather than producing an empty scan.
    test::write_file(dir / "empty.img", {});
    auto empty = run_scan_job(dir / "empty.img");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "device capacity must be greater than zero");
}

} // namespace
} // namespace kestrel::app
