/*
 * Tests for opening a file as a read source under a device identity and reading from it. An
 * identity from file_backed_identity goes to open_image_source, which checks the identity's rules
 * before it looks at the file, then requires the file length to equal the identity's capacity.
 * read_image_at returns how many bytes it got, clipped at the length the source was opened with.
 * read_image_exact turns any short count into an error. Bus type mapping and identity cloning are
 * checked alongside.
 */
#include "kestrel/core/image.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrel::core {
namespace {

using test::TempDir;

// Fixes the sector size at 512 and uses the path text as the serial; the capacity is the caller's,
// so tests can pass a wrong or zero length.
DeviceIdentity identity_for(const std::filesystem::path& p, std::uint64_t length) {
    return file_backed_identity(platform::path_text(p), length, 512);
}

TEST(ImageSource, FileBackedIdentityFields) {
    const DeviceIdentity id = file_backed_identity("/tmp/a.img", 1024, 4096);
    EXPECT_EQ(id.physical_drive_number, 0u);
    EXPECT_EQ(id.bus_type.text(), "file-backed");
    EXPECT_EQ(id.vendor_id, "KESTREL");
    EXPECT_EQ(id.product_id, "RecoveryImage");
    EXPECT_EQ(id.serial_number, "/tmp/a.img");
    // The stable id joins the path and the length, so the same path with another length gives
    // another id.
    EXPECT_EQ(id.stable_id, "file:/tmp/a.img:1024");
    EXPECT_EQ(id.logical_sector_size, 4096u);
    EXPECT_FALSE(id.physical_sector_size.has_value());
    EXPECT_EQ(id.identity_stability, IdentityStability::DeviceSerial);
    EXPECT_EQ(id.system_disk_status, SystemDiskStatus::ConfirmedNonSystem);
}

TEST(ImageSource, ValidityRuleComesFirstAndInOrder) {
    const auto missing = std::filesystem::path("/nonexistent/kestrel/image.img");
    struct Case {
        SystemDiskStatus status;
        std::uint64_t capacity;
        std::uint32_t sector;
        std::string text;
    };
    // Each case passes every earlier rule and breaks the next one, so the expected texts prove the
    // order. For example, ConfirmedNonSystem with capacity 10 and sector 0 passes the status and
    // capacity rules and fails on the sector size.
    const Case cases[] = {
        {SystemDiskStatus::ConfirmedSystem, 0, 0, "system disk is blocked"},
        {SystemDiskStatus::Unknown, 0, 0, "system disk state is unknown; fail-closed"},
        {SystemDiskStatus::ConfirmedNonSystem, 0, 0, "device capacity must be greater than zero"},
        {SystemDiskStatus::ConfirmedNonSystem, 10, 0,
         "logical sector size must be greater than zero"},
        // Valid identity, then the missing file.
        {SystemDiskStatus::ConfirmedNonSystem, 10, 512, "device disconnected during read"},
    };
    for (const auto& c : cases) {
        DeviceIdentity id = identity_for(missing, c.capacity);
        id.system_disk_status = c.status;
        id.logical_sector_size = c.sector;
        auto opened = open_image_source(missing, id);
        ASSERT_FALSE(opened);
        EXPECT_EQ(display_source_error(opened.error()), c.text);
    }
}

TEST(ImageSource, LengthMustMatchIdentity) {
    TempDir dir;
    const auto path = dir / "a.img";
    test::write_file(path, std::vector<std::uint8_t>(1000, 7));
    // One byte short and one byte over are both refused, so the check is equality, not a bound.
    for (const std::uint64_t wrong : {999ull, 1001ull}) {
        auto opened = open_image_source(path, identity_for(path, wrong));
        ASSERT_FALSE(opened);
        EXPECT_EQ(display_source_error(opened.error()), "device identity mismatch: capacity_bytes");
    }
    EXPECT_TRUE(open_image_source(path, identity_for(path, 1000)));
}

TEST(ImageSource, ReadsReturnCountsAtTheEnd) {
    TempDir dir;
    const auto path = dir / "a.img";
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    test::write_file(path, bytes);
    auto source = open_image_source(path, identity_for(path, 1000));
    ASSERT_TRUE(source);
    std::array<std::uint8_t, 512> buffer{};
    // On a 1000-byte file, a 512-byte buffer at offset 900 has only 1000 - 900 = 100 bytes left,
    // so this is a count of 100, not an error.
    auto n = read_image_at(*source, 900, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(buffer[0], bytes[900]);
    EXPECT_EQ(buffer[99], bytes[999]);
    EXPECT_EQ(*read_image_at(*source, 1000, buffer), 0u);
    // Here offset plus 512 exceeds the 64-bit range, and the count must still be 0.
    EXPECT_EQ(*read_image_at(*source, ~0ull - 10, buffer), 0u);
    EXPECT_EQ(*read_image_at(*source, 0, buffer), 512u);
    // The same read through read_image_exact wants 512, gets 100 and fails with both numbers.
    auto exact = read_image_exact(*source, 900, buffer);
    ASSERT_FALSE(exact);
    EXPECT_EQ(display_source_error(exact.error()), "short read: expected=512 actual=100");
}

// An image still being written by another tool grows while it is scanned: reads stop at the
// length the source was opened with.
TEST(ImageSource, ReadsStopAtTheOpenedLengthWhenTheFileGrows) {
    TempDir dir;
    const auto path = dir / "growing.img";
    test::write_file(path, std::vector<std::uint8_t>(1000, 0x11));
    auto source = open_image_source(path, identity_for(path, 1000));
    ASSERT_TRUE(source);
    {
        // Appends 600 bytes after opening, so the file grows to 1600 while the source keeps its
        // opened length of 1000.
        std::ofstream more(path, std::ios::binary | std::ios::app);
        more << std::string(600, '\x22');
    }
    ASSERT_EQ(std::filesystem::file_size(path), 1600u);
    std::array<std::uint8_t, 512> buffer{};
    EXPECT_EQ(*read_image_at(*source, 900, buffer), 100u);
    EXPECT_EQ(*read_image_at(*source, 1000, buffer), 0u);
    // Offset 1200 now exists on disk but lies past the opened length, so nothing is read.
    EXPECT_EQ(*read_image_at(*source, 1200, buffer), 0u);
    auto exact = read_image_exact(*source, 1000, std::span(buffer).first(4));
    ASSERT_FALSE(exact);
    EXPECT_EQ(display_source_error(exact.error()), "short read: expected=4 actual=0");
}

TEST(BusType, OtherComparesRawCode) {
    EXPECT_EQ(BusType::from_windows_code(7).text(), "usb");
    EXPECT_EQ(BusType::from_windows_code(12).text(), "sd");
    EXPECT_EQ(BusType::from_windows_code(13).text(), "mmc");
    EXPECT_EQ(BusType::from_windows_code(4).text(), "ieee1394");
    EXPECT_EQ(BusType::from_windows_code(11).text(), "sata");
    EXPECT_EQ(BusType::from_windows_code(17).text(), "nvme");
    EXPECT_EQ(BusType::from_windows_code(0).text(), "unknown");
    const BusType a = BusType::from_windows_code(9);
    const BusType b = BusType::from_windows_code(10);
    EXPECT_EQ(a.text(), "other");
    EXPECT_EQ(a.text(), b.text());
    // Codes 9 and 10 both show as "other", yet they compare unequal because equality also compares
    // the raw code.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, BusType::other(9));
    // The Ieee1394 tag allows raw reads; the FileBacked tag does not.
    EXPECT_TRUE(BusType(BusType::Tag::Ieee1394).raw_read_allowed());
    EXPECT_FALSE(BusType(BusType::Tag::FileBacked).raw_read_allowed());
}

TEST(DeviceIdentity, CloneIsIndependent) {
    DeviceIdentity original = file_backed_identity("x", 5, 512);
    const DeviceIdentity copy = clone_device_identity(original);
    // Changing the original after the clone must leave the copy's strings as they were built.
    original.serial_number = "changed";
    original.stable_id.clear();
    EXPECT_EQ(copy.serial_number, "x");
    EXPECT_EQ(copy.stable_id, "file:x:5");
}

} // namespace
} // namespace kestrel::core
