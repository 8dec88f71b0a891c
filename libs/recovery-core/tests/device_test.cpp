// Drive listing, identity query and raw reads through the simulated operating-system layer.
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/device.hpp"
#include "support/simulated_os.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <variant>

namespace kestrel::core {
namespace {

using test::Request;
using test::SimulatedDisk;
using test::SimulatedOs;
using test::SimulatedVolume;
using test::native_error::disconnected;
using test::native_error::io_error;
namespace bus = test::bus_code;

constexpr std::uint32_t kSystem = 0;
constexpr std::uint32_t kStick = 2;

// Byte i is (7i + i/512) & 0xFF, so equal offsets in different sectors differ. For example, byte 0
// is 0 and byte 512 is (3584 + 1) & 0xFF = 1, so a read from the wrong place shows in the compared
// bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 512) & 0xFF);
    return bytes;
}

// A simulated disk with the given number and bus code, holding pattern(size), 64 KiB unless given.
// Its other fields keep SimulatedDisk's defaults, which give the stick the stable id
// 'usb:kestrel:test-stick:sn0001' seen below.
SimulatedDisk disk(std::uint32_t number, std::uint32_t bus_code, std::size_t size = 64 * 1024) {
    SimulatedDisk d;
    d.number = number;
    d.bus = bus_code;
    d.bytes = pattern(size);
    return d;
}

std::string text_of(const SourceError& e) {
    return display_source_error(e);
}

// A machine with its Windows disk on C: and one USB stick on E:.
class DeviceTest : public ::testing::Test {
  protected:
    // Disk 0 (kSystem) on SATA carries C:, and disk 2 (kStick) on USB carries E:. Tests add disks
    // and faults on top. Those needing a clean machine per case build their own SimulatedOs, which
    // TearDown does not see.
    DeviceTest() {
        os.add_disk(disk(kSystem, bus::sata));
        os.add_volume('C', kSystem);
        os.add_disk(disk(kStick, bus::usb));
        os.add_volume('E', kStick);
    }
    // Every handle the code opened is closed exactly once, and none was opened to write.
    void TearDown() override {
        EXPECT_EQ(os.open_handles(), 0U);
        EXPECT_EQ(os.handles_opened(), os.handles_closed());
        EXPECT_EQ(os.bad_closes(), 0U);
        // An access of 0 is allowed beside generic_read; any other value means something asked for
        // more.
        for (const std::uint32_t access : os.requested_access()) {
            EXPECT_TRUE(access == 0 || access == win::generic_read) << access;
        }
    }
    // Records a failed probe as a test failure and returns an empty identity, so callers continue
    // and report their own expectations.
    DeviceIdentity probe(char letter = 'E') {
        auto id = probe_drive_letter(os, letter);
        EXPECT_TRUE(id.has_value()) << (id ? "" : text_of(id.error()));
        return id ? *id : DeviceIdentity{};
    }
    // Probes E: and opens its volume for imaging against that identity. It then hands the handle
    // and its drive number to open_device_source, with device_max_request_bytes as the request
    // limit.
    DeviceSource open_source(char letter = 'E') {
        const DeviceIdentity expected = probe(letter);
        auto opened = open_volume_for_imaging(os, letter, expected);
        EXPECT_TRUE(opened.has_value());
        auto source = open_device_source(std::move(opened->handle), opened->physical_drive_number,
                                         expected, device_max_request_bytes, true);
        EXPECT_TRUE(source.has_value()) << (source ? "" : text_of(source.error()));
        return std::move(source).value();
    }
    SimulatedOs os;
};

// ---- Listing and the guard ----

TEST_F(DeviceTest, ListsExternalDrivesAndNotesEveryRefusedLetter) {
    // Adds an NVMe disk on D:, a SATA disk on F:, and an SD card on G: whose product, label and
    // file system are all unknown.
    os.add_disk(disk(1, bus::nvme));
    os.add_volume('D', 1);
    os.add_disk(disk(3, bus::sata));
    os.add_volume('F', 3);
    SimulatedDisk card = disk(4, bus::sd);
    card.product = std::nullopt;
    os.add_disk(card);
    SimulatedVolume unreadable;
    unreadable.letter = 'G';
    unreadable.disk = 4;
    unreadable.label = std::nullopt;
    unreadable.file_system = std::nullopt;
    os.add_volume(unreadable);

    const auto listing = list_external_drives(os);
    ASSERT_TRUE(listing.has_value());
    // There is one note per refused letter, in the order C, D, F, each naming its reason. G: is
    // still listed, and describe_external_drive fills its missing product, label and file system
    // with fixed texts.
    EXPECT_EQ(listing->notes,
              (std::vector<std::string>{
                  "C: 검사 제외 · system disk is blocked",
                  "D: 검사 제외 · physical raw reading is not allowed for bus type: nvme",
                  "F: 검사 제외 · physical raw reading is not allowed for bus type: sata"}));
    ASSERT_EQ(listing->drives.size(), 2U);
    const ExternalDrive& stick = listing->drives[0];
    EXPECT_EQ(stick.drive_letter, 'E');
    EXPECT_EQ(stick.identity.physical_drive_number, kStick);
    EXPECT_EQ(stick.identity.system_disk_status, SystemDiskStatus::ConfirmedNonSystem);
    EXPECT_EQ(stick.volume_label, "KESTREL");
    EXPECT_EQ(stick.file_system, "FAT32");
    EXPECT_EQ(describe_external_drive(stick), "E: · Test Stick · KESTREL · FAT32");
    const ExternalDrive& sd = listing->drives[1];
    EXPECT_EQ(sd.drive_letter, 'G');
    EXPECT_EQ(sd.identity.bus_type, BusType::Tag::Sd);
    EXPECT_EQ(sd.volume_label, std::nullopt);
    EXPECT_EQ(sd.file_system, std::nullopt);
    EXPECT_EQ(describe_external_drive(sd), "G: · 외장 저장장치 · 이름 없음 · 파일시스템 미확인");
}

// The system-disk refusal holds on an allowed bus: a USB disk carrying Windows gives one note and
// no drives.
TEST_F(DeviceTest, OnlyTheWindowsDiskGivesOneNote) {
    SimulatedOs alone;
    alone.add_disk(disk(kSystem, bus::usb)); // even on an allowed bus
    alone.add_volume('C', kSystem);
    const auto listing = list_external_drives(alone);
    ASSERT_TRUE(listing.has_value());
    EXPECT_TRUE(listing->drives.empty());
    EXPECT_EQ(listing->notes, std::vector<std::string>{"C: 검사 제외 · system disk is blocked"});
    // TearDown checks only the fixture's os, so this separate machine's handle balance is checked
    // here.
    EXPECT_EQ(alone.handles_opened(), alone.handles_closed());
}

// When the Windows directory cannot be tied to a disk, every letter is refused as unknown, the
// stick included. That holds whether the call fails, returns nothing, has no letter or names an
// unopenable volume.
TEST_F(DeviceTest, AnUnknownWindowsDiskRefusesEveryLetter) {
    const std::vector<std::optional<std::u16string>> directories = {
        std::nullopt,         // the call fails
        u"",                  // nothing returned
        u"\\\\server\\share", // no drive letter
        u"C",                 // one character
        u"1:\\Windows",       // not a letter
        u"Q:\\Windows",       // a letter whose volume cannot be opened
    };
    for (const auto& directory : directories) {
        os.set_windows_directory(directory);
        const auto listing = list_external_drives(os);
        ASSERT_TRUE(listing.has_value());
        EXPECT_TRUE(listing->drives.empty());
        EXPECT_EQ(listing->notes, (std::vector<std::string>{
                                      "C: 검사 제외 · system disk state is unknown; fail-closed",
                                      "E: 검사 제외 · system disk state is unknown; fail-closed"}));
    }
    // Lower-case 'c:' maps to disk 0. An 11-byte DeviceNumber reply from disk 0 makes even the
    // stick Unknown. With the fault cleared, the stick is ConfirmedNonSystem and disk 0 is
    // ConfirmedSystem.
    os.set_windows_directory(u"c:\\windows");
    os.short_request(kSystem, Request::DeviceNumber, 11);
    EXPECT_EQ(system_disk_status_of(os, kStick), SystemDiskStatus::Unknown);
    os.clear_faults(kSystem);
    EXPECT_EQ(system_disk_status_of(os, kStick), SystemDiskStatus::ConfirmedNonSystem);
    EXPECT_EQ(system_disk_status_of(os, kSystem), SystemDiskStatus::ConfirmedSystem);
}

TEST_F(DeviceTest, ListingFailsOnlyWhenTheDrivesCannotBeRead) {
    // Failing the logical-drive enumeration fails the whole listing, with a message that embeds
    // IoError's text for the OS error. Every other problem above became a note instead.
    os.fail_logical_drives(io_error());
    const auto listing = list_external_drives(os);
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error(),
              "Windows 드라이브 목록을 읽지 못했습니다: " + IoError::from_os(io_error()).text());
}

TEST_F(DeviceTest, ProbeTakesLowerCaseLettersAndRefusesOthersWithoutOpening) {
    EXPECT_EQ(probe('e').stable_id, "usb:kestrel:test-stick:sn0001");
    // Counted after one good probe of lower-case 'e', so the refused letters below must open
    // nothing.
    const std::size_t opened = os.handles_opened();
    // A digit, a colon and a byte above 0x7f are refused as not ASCII alphabetic, by the probe and
    // by physical_drive_number_of_letter alike.
    for (const char letter : {'1', ':', '\xC3'}) {
        const auto id = probe_drive_letter(os, letter);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(text_of(id.error()),
                  "source I/O error (InvalidInput): drive letter must be ASCII alphabetic");
        EXPECT_FALSE(physical_drive_number_of_letter(os, letter).has_value());
    }
    EXPECT_EQ(os.handles_opened(), opened);
    EXPECT_EQ(*physical_drive_number_of_letter(os, 'c'), kSystem);
}

TEST_F(DeviceTest, AQueryFailureDuringTheProbeClosesTheHandle) {
    // A disconnect while reading the capacity fails the probe as disconnected. TearDown then
    // confirms the probe's handle was closed.
    os.fail_request(kStick, Request::Length, disconnected());
    const auto id = probe_drive_letter(os, 'E');
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), SourceError::disconnected());
}

// Four masks other than 0 and generic_read are refused both by open_device_path and by the
// simulated create_file, and no handle is ever opened.
TEST(DeviceAccess, DevicesAreNeverOpenedWithWriteAccess) {
    SimulatedOs os;
    os.add_disk(disk(kStick, bus::usb));
    os.add_volume('E', kStick);
    for (const std::uint32_t access : {0x40000000U, 0xC0000000U, 0x10000000U, 0x1U}) {
        EXPECT_FALSE(open_device_path(os, "\\\\.\\E:", access).has_value());
        // The layer itself refuses too, whoever asks.
        EXPECT_FALSE(os.create_file(u"\\\\.\\E:", access, 3, win::open_existing, 0).has_value());
    }
    EXPECT_EQ(os.handles_opened(), 0U);
    EXPECT_EQ(os.requested_access().size(), 4U); // the core refused before reaching the layer
}

// ---- Identity query ----

using QueryResult = Result<DeviceIdentity, SourceError>;

// A case edits the stick before it is added and injects faults after. It then checks the query
// result together with the OS's request counts.
struct QueryCase {
    const char* name;
    std::function<void(SimulatedDisk&)> disk_setup;
    std::function<void(SimulatedOs&)> faults;
    std::function<void(const QueryResult&, const SimulatedOs&)> check;
};

// Captures the text by value, since the returned checker is stored in a case and outlives this
// call.
auto fails_with(std::string text) {
    return [text](const QueryResult& r, const SimulatedOs&) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(text_of(r.error()), text);
    };
}

// With no usable serial, the id is 'session:' plus the bus, vendor and product parts and the drive
// number, and stability is SessionOnly.
void session_only(const QueryResult& r, const SimulatedOs&) {
    ASSERT_TRUE(r.has_value()) << text_of(r.error());
    EXPECT_EQ(r->identity_stability, IdentityStability::SessionOnly);
    EXPECT_EQ(r->stable_id, "session:usb:kestrel:test-stick:physical-drive-2");
}

const auto no_faults = [](SimulatedOs&) {};
const auto same_disk = [](SimulatedDisk&) {};

TEST(IdentityQuery, Cases) {
    const std::vector<QueryCase> cases = {
        {"alignment gives both sizes, no geometry",
         [](SimulatedDisk& d) {
             // The alignment reply gives both sizes, so geometry is never asked.
             d.physical_sector_size = 4096;
             d.geometry_sector_size = 0;
         },
         no_faults,
         [](const QueryResult& r, const SimulatedOs& os) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->logical_sector_size, 512U);
             EXPECT_EQ(r->physical_sector_size, 4096U);
             EXPECT_EQ(os.request_count(Request::Geometry), 0U);
         }},
        {"alignment without physical size", [](SimulatedDisk& d) { d.physical_sector_size = 0; },
         no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             // A physical size of 0 from the alignment reply is reported as absent.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->physical_sector_size, std::nullopt);
         }},
        {"no alignment property: geometry",
         [](SimulatedDisk& d) {
             // Without an alignment reply, geometry gives the logical size and the physical size
             // stays unknown.
             d.alignment_descriptor = false;
             d.geometry_sector_size = 4096;
         },
         no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->logical_sector_size, 4096U);
             EXPECT_EQ(r->physical_sector_size, std::nullopt);
         }},
        {"alignment logical 0: geometry",
         [](SimulatedDisk& d) {
             // A logical size of 0 from alignment is not used; geometry supplies 2048 instead.
             d.logical_sector_size = 0;
             d.geometry_sector_size = 2048;
         },
         no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->logical_sector_size, 2048U);
         }},
        {"short alignment: geometry", same_disk,
         [](SimulatedOs& os) { os.short_request(kStick, Request::Alignment, 27); },
         [](const QueryResult& r, const SimulatedOs& os) {
             // A 27-byte alignment reply does not fail the query; it is treated as absent, and
             // geometry is asked exactly once in its place.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(os.request_count(Request::Geometry), 1U);
         }},
        {"geometry 0",
         [](SimulatedDisk& d) {
             // With neither reply giving a nonzero logical size, the query fails.
             d.alignment_descriptor = false;
             d.geometry_sector_size = 0;
         },
         no_faults, fails_with("logical sector size must be greater than zero")},
        {"short geometry", [](SimulatedDisk& d) { d.alignment_descriptor = false; },
         [](SimulatedOs& os) { os.short_request(kStick, Request::Geometry, 23); },
         fails_with("source I/O error (UnexpectedEof): short IOCTL output: DISK_GEOMETRY")},
        {"short length", same_disk,
         [](SimulatedOs& os) { os.short_request(kStick, Request::Length, 7); },
         fails_with(
             "source I/O error (UnexpectedEof): short IOCTL output: GET_LENGTH_INFORMATION")},
        {"negative length", [](SimulatedDisk& d) { d.length = -1; }, no_faults,
         fails_with("device capacity must be greater than zero")},
        {"zero length is accepted here", [](SimulatedDisk& d) { d.length = 0; }, no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             // The query records a zero capacity. Refusing it is left to verify_device_identity
             // and the opening functions, as later tests show.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->capacity_bytes, 0U);
         }},
        {"length refused by a removed device", same_disk,
         [](SimulatedOs& os) { os.fail_request(kStick, Request::Length, disconnected()); },
         fails_with("device disconnected during read")},
        {"descriptor size 35", [](SimulatedDisk& d) { d.descriptor_size = 35; }, no_faults,
         fails_with("source I/O error (InvalidData): invalid STORAGE_DEVICE_DESCRIPTOR size: 35")},
        {"descriptor size 36", [](SimulatedDisk& d) { d.descriptor_size = 36; }, no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             // 36 is the smallest descriptor size accepted and 1048576 the largest; 35 and 1048577
             // are refused as invalid. At 36 no string fits, so the id uses 'unknown' parts in
             // session form.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->vendor_id, std::nullopt); // every text lies past the size
             EXPECT_EQ(r->stable_id, "session:usb:unknown:unknown:physical-drive-2");
         }},
        {"descriptor size 1048576", [](SimulatedDisk& d) { d.descriptor_size = 1048576; },
         no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->serial_number, "SN0001");
         }},
        {"descriptor size 1048577", [](SimulatedDisk& d) { d.descriptor_size = 1048577; },
         no_faults,
         fails_with(
             "source I/O error (InvalidData): invalid STORAGE_DEVICE_DESCRIPTOR size: 1048577")},
        {"descriptor refused", same_disk,
         [](SimulatedOs& os) { os.fail_request(kStick, Request::Descriptor, io_error()); },
         fails_with(text_of(source_error_from_os_error(io_error())))},
        {"short descriptor", same_disk,
         [](SimulatedOs& os) { os.short_request(kStick, Request::Descriptor, 35); },
         fails_with("source I/O error (UnexpectedEof): short storage descriptor")},
        {"no serial", [](SimulatedDisk& d) { d.serial = std::nullopt; }, no_faults, session_only},
        {"blank serial", [](SimulatedDisk& d) { d.serial = " \t  "; }, no_faults, session_only},
        {"punctuation serial", [](SimulatedDisk& d) { d.serial = " -.-/ "; }, no_faults,
         session_only},
        {"four-part stable id",
         [](SimulatedDisk& d) {
             // The id parts are trimmed and lowercased, with runs of blanks turned into '-'. The
             // reported vendor is only trimmed, and the serial keeps its case.
             d.vendor = "  SanDisk ";
             d.product = "Ultra Fit";
             d.serial = "4C53 0001aB";
         },
         no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->stable_id, "usb:sandisk:ultra-fit:4c53-0001ab");
             EXPECT_EQ(r->identity_stability, IdentityStability::DeviceSerial);
             EXPECT_EQ(r->vendor_id, "SanDisk");
             EXPECT_EQ(r->product_id, "Ultra Fit");
             EXPECT_EQ(r->serial_number, "4C53 0001aB");
         }},
        {"unlisted bus code", [](SimulatedDisk& d) { d.bus = 99; }, no_faults,
         [](const QueryResult& r, const SimulatedOs&) {
             // The unknown bus code 99 is kept as BusType::other(99) and gives the id prefix
             // 'other'.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->bus_type, BusType::other(99));
             EXPECT_EQ(r->stable_id, "other:kestrel:test-stick:sn0001");
         }},
        {"system disk status stored, not refused", same_disk,
         [](SimulatedOs& os) { os.set_windows_directory(u"E:\\Windows"); },
         [](const QueryResult& r, const SimulatedOs&) {
             // A stick carrying Windows is queried as ConfirmedSystem without failing; the refusal
             // comes when opening for imaging.
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->system_disk_status, SystemDiskStatus::ConfirmedSystem);
         }},
    };
    // Every case gets a fresh machine with the Windows disk on C:, so the stick's system-disk
    // status can be worked out. The disk edit comes before add_disk, and the faults after both
    // volumes exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedOs os;
        os.add_disk(disk(kSystem, bus::sata));
        os.add_volume('C', kSystem);
        SimulatedDisk d = disk(kStick, bus::usb);
        c.disk_setup(d);
        os.add_disk(std::move(d));
        os.add_volume('E', kStick);
        c.faults(os);
        auto handle = open_device_path(os, "\\\\.\\PhysicalDrive2", win::generic_read);
        ASSERT_TRUE(handle.has_value());
        c.check(query_device_identity(os, handle->raw(), kStick), os);
    }
}

// A hand-made 60-byte descriptor that stores 60 at byte 4, the vendor offset at byte 12 and the
// USB bus code at byte 28. Each offset at or past 60 yields no vendor rather than an error.
TEST(IdentityQuery, VendorOffsetAtOrPastTheSizeIsNoVendor) {
    for (const std::uint32_t vendor_offset : {60U, 61U, 1000U}) {
        std::vector<std::uint8_t> descriptor(60, 0);
        store_le<std::uint32_t>(descriptor, 4, 60);
        store_le<std::uint32_t>(descriptor, 12, vendor_offset);
        store_le<std::uint32_t>(descriptor, 28, bus::usb);
        SimulatedDisk d = disk(kStick, bus::usb);
        d.descriptor = descriptor;
        SimulatedOs os;
        os.add_disk(std::move(d));
        auto handle = open_device_path(os, "\\\\.\\PhysicalDrive2", win::generic_read);
        ASSERT_TRUE(handle.has_value());
        const auto id = query_device_identity(os, handle->raw(), kStick);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->vendor_id, std::nullopt);
        EXPECT_EQ(id->stable_id, "session:usb:unknown:unknown:physical-drive-2");
    }
}

// A disk numbered device_number_unavailable gives an InvalidData error, and an 11-byte reply gives
// a short-IOCTL error. The handle is opened with zero access.
TEST(IdentityQuery, StorageDeviceNumber) {
    SimulatedOs os;
    os.add_disk(disk(device_number_unavailable, bus::usb));
    os.add_volume('E', device_number_unavailable);
    auto handle = open_device_path(os, "\\\\.\\E:", 0);
    ASSERT_TRUE(handle.has_value());
    auto number = storage_device_number(os, handle->raw());
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error(),
              SourceError::io("storage device number is unavailable for this device path",
                              IoErrorKind::InvalidData));
    os.short_request(device_number_unavailable, Request::DeviceNumber, 11);
    number = storage_device_number(os, handle->raw());
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(text_of(number.error()),
              "source I/O error (UnexpectedEof): short IOCTL output: STORAGE_DEVICE_NUMBER");
}

// ---- Text helpers ----

TEST(DeviceText, NormalizeIdPart) {
    // Trims white space, including the ideographic space, and lowercases. Each run of other
    // characters, non-ASCII letters among them, becomes one '-', with none at either end. If
    // nothing is left, the part is empty.
    const std::pair<std::string, std::string> cases[] = {
        {"  SanDisk ", "sandisk"},
        {"Ultra Fit", "ultra-fit"},
        {"--A__b--", "a-b"},
        {"USB\xC3\xA9"
         "3.0",
         "usb-3-0"},
        {"!!!", ""},
        {"", ""},
        {"\xE3\x80\x80x\xE3\x80\x80", "x"}, // ideographic spaces are white space
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_id_part(in), out) << in;
}

TEST(DeviceText, DescriptorString) {
    using namespace std::string_literals;
    // Eight filler bytes, then a blank-padded name ending in NUL with junk after it. At offset 25
    // come two bytes that are not UTF-8, then 'ok' and spaces, with no terminator.
    const std::string raw = std::string(8, 'x') + "  Kingston \0tail\0"s + "\xFF\xFEok   ";
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    // Reading stops at the NUL and trims. Offset 0 and an offset equal to the size both give no
    // string.
    EXPECT_EQ(descriptor_string(bytes, bytes.size(), 8), "Kingston");
    EXPECT_EQ(descriptor_string(bytes, bytes.size(), 0), std::nullopt);
    EXPECT_EQ(descriptor_string(bytes, bytes.size(), static_cast<std::uint32_t>(bytes.size())),
              std::nullopt);
    EXPECT_EQ(descriptor_string(bytes, 10, 9), std::nullopt); // only blanks before the size
    // Each invalid byte becomes U+FFFD (EF BF BD), and the trailing spaces are trimmed.
    EXPECT_EQ(descriptor_string(bytes, bytes.size(), 25),
              "\xEF\xBF\xBD\xEF\xBF\xBDok"); // no 0: to the end
}

TEST(DeviceText, WideBufferText) {
    std::vector<char16_t> full(261, u'a');
    EXPECT_EQ(wide_buffer_text(full, 261), std::string(261, 'a')); // no terminator: used whole
    EXPECT_EQ(wide_buffer_text(full, 3), "aaa");
    // Leading blanks, the no-break space and everything after the NUL are dropped, leaving 'USB'.
    const std::u16string label = u"  USB \u00A0\0junk";
    EXPECT_EQ(wide_buffer_text(std::u16string_view(label.data(), label.size()), 261), "USB");
    // A lone high surrogate is replaced by U+FFFD instead of failing the conversion.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(wide_buffer_text(lone, 4), "a\xEF\xBF\xBD"
                                         "b");
    const char16_t blank[] = {u' ', u' ', 0};
    // Blank text is absent, not empty; lowercase_optional_id trims and lowercases under the same
    // rule.
    EXPECT_EQ(wide_buffer_text(blank, 3), std::nullopt);
    EXPECT_EQ(lowercase_optional_id(std::string("  AbC ")), "abc");
    EXPECT_EQ(lowercase_optional_id(std::string("  ")), std::nullopt);
}

// ---- Verification and ranges ----

DeviceIdentity serial_identity() {
    // A fully known USB drive with a serial, 1 MiB capacity, 512-byte sectors and confirmed
    // non-system status; the verification cases edit copies of it.
    DeviceIdentity id;
    id.physical_drive_number = 2;
    id.bus_type = BusType::Tag::Usb;
    id.vendor_id = "Kestrel";
    id.product_id = "Stick";
    id.serial_number = "SN1";
    id.capacity_bytes = 1 << 20;
    id.logical_sector_size = 512;
    id.physical_sector_size = 512;
    id.stable_id = "usb:kestrel:stick:sn1";
    id.identity_stability = IdentityStability::DeviceSerial;
    id.system_disk_status = SystemDiskStatus::ConfirmedNonSystem;
    return id;
}

// The same drive without a serial: its stable id carries drive number 2, and its stability is
// SessionOnly.
DeviceIdentity session_identity() {
    DeviceIdentity id = serial_identity();
    id.serial_number = std::nullopt;
    id.stable_id = "session:usb:kestrel:stick:physical-drive-2";
    id.identity_stability = IdentityStability::SessionOnly;
    return id;
}

// verify_device_identity compares the expected identity with the one read now and returns an
// IdentityMatch or an error text. The match's second flag is drive_number_changed; the first is
// set here only for the session-only drive.
TEST(VerifyIdentity, Cases) {
    using Change = std::function<void(DeviceIdentity&)>;
    struct Case {
        const char* name;
        DeviceIdentity expected;
        Change actual;
        std::variant<IdentityMatch, std::string> want; // a match or the error text
    };
    // Mismatch errors name the field that differs.
    const auto field = [](const char* f) { return std::string("device identity mismatch: ") + f; };
    const std::vector<Case> cases = {
        {"same serial drive", serial_identity(), [](DeviceIdentity&) {},
         IdentityMatch{false, false}},
        {"texts differ in case and blanks", serial_identity(),
         [](DeviceIdentity& a) {
             // Vendor, product and serial compare after trimming and without regard to case.
             a.vendor_id = " KESTREL ";
             a.product_id = "stick";
             a.serial_number = " sn1";
         },
         IdentityMatch{false, false}},
        {"renumbered serial drive", serial_identity(),
         [](DeviceIdentity& a) { a.physical_drive_number = 5; }, IdentityMatch{false, true}},
        {"same session drive", session_identity(), [](DeviceIdentity&) {},
         IdentityMatch{true, false}},
        {"renumbered session drive", session_identity(),
         [](DeviceIdentity& a) {
             // A session-only identity is bound to its drive number, so another number is refused
             // even with a matching stable id.
             a.physical_drive_number = 5;
             a.stable_id = "session:usb:kestrel:stick:physical-drive-5";
         },
         field("physical_drive_number")},
        {"actual on the system disk", serial_identity(),
         [](DeviceIdentity& a) { a.system_disk_status = SystemDiskStatus::ConfirmedSystem; },
         "system disk is blocked"},
        {"actual unknown", serial_identity(),
         [](DeviceIdentity& a) { a.system_disk_status = SystemDiskStatus::Unknown; },
         "system disk state is unknown; fail-closed"},
        {"actual zero capacity", serial_identity(), [](DeviceIdentity& a) { a.capacity_bytes = 0; },
         "device capacity must be greater than zero"},
        {"bus", serial_identity(), [](DeviceIdentity& a) { a.bus_type = BusType::Tag::Sd; },
         field("bus_type")},
        {"other bus codes", serial_identity(),
         [](DeviceIdentity& a) { a.bus_type = BusType::other(20); }, field("bus_type")},
        {"capacity", serial_identity(), [](DeviceIdentity& a) { a.capacity_bytes += 512; },
         field("capacity_bytes")},
        {"logical", serial_identity(), [](DeviceIdentity& a) { a.logical_sector_size = 4096; },
         field("logical_sector_size")},
        {"physical absent on one side", serial_identity(),
         [](DeviceIdentity& a) { a.physical_sector_size.reset(); }, field("physical_sector_size")},
        {"vendor", serial_identity(), [](DeviceIdentity& a) { a.vendor_id.reset(); },
         field("vendor_id")},
        {"product", serial_identity(), [](DeviceIdentity& a) { a.product_id = "Stick 2"; },
         field("product_id")},
        {"swapped for the same model", serial_identity(),
         [](DeviceIdentity& a) {
             // Serial and stable id both differ here, and serial_number is the one reported. In
             // the two cases after this, identity_stability is reported even though serial and
             // stable id differ too.
             a.serial_number = "SN2";
             a.stable_id = "usb:kestrel:stick:sn2";
         },
         field("serial_number")},
        {"serial to session", serial_identity(), [](DeviceIdentity& a) { a = session_identity(); },
         field("identity_stability")},
        {"session to serial", session_identity(), [](DeviceIdentity& a) { a = serial_identity(); },
         field("identity_stability")},
        {"stable id", serial_identity(), [](DeviceIdentity& a) { a.stable_id += "x"; },
         field("stable_id")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceIdentity actual = c.expected;
        c.actual(actual);
        const auto result = verify_device_identity(c.expected, actual);
        if (const auto* match = std::get_if<IdentityMatch>(&c.want)) {
            ASSERT_TRUE(result.has_value()) << text_of(result.error());
            EXPECT_EQ(*result, *match);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(text_of(result.error()), std::get<std::string>(c.want));
        }
    }
    // Only the actual status was edited above; an expected identity whose status is Unknown is
    // refused as well.
    DeviceIdentity unknown = serial_identity();
    unknown.system_disk_status = SystemDiskStatus::Unknown;
    EXPECT_EQ(verify_device_identity(unknown, serial_identity()).error(),
              SourceError::system_disk_unknown());
}

// The cases pin part of the check order. Zero sector size comes first, then zero capacity, then
// request size, then alignment. Overflow comes before both the past-the-source check and
// alignment, since kTop - 100 is 411 modulo 512. A bad offset is reported before a bad length.
TEST(ReadRange, ChecksInOrder) {
    constexpr std::uint64_t kMax = device_max_request_bytes;
    constexpr std::uint64_t kCap = 8 * kMax;
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t capacity;
        std::uint32_t sector;
        std::uint64_t offset, length;
        std::optional<SourceError> want;
    };
    const Case cases[] = {
        {kCap, 512, 0, kMax, std::nullopt},
        {kCap, 512, kCap - 512, 512, std::nullopt}, // ends at the capacity
        {kCap, 512, kCap - 511, 512, SourceError::range_exceeds_source(kCap - 511, 512, kCap)},
        {kCap, 512, kCap, 0, std::nullopt},
        {kCap, 0, 1, kMax + 1, SourceError::zero_sector_size()}, // sector first
        {0, 512, 1, kMax + 1, SourceError::zero_capacity()},
        {kCap, 512, 1000, kMax + 1,
         SourceError::request_too_large(kMax + 1, kMax)},             // before alignment
        {kCap, 512, kTop - 100, 1024, SourceError::range_overflow()}, // not "exceeds"
        {kCap, 512, 1000, 512, SourceError::offset_not_aligned(1000, 512)},
        {kCap, 512, 0, 1000, SourceError::length_not_aligned(1000, 512)},
        {kCap, 512, 1000, 1000, SourceError::offset_not_aligned(1000, 512)},
    };
    for (const auto& c : cases) {
        const auto r = validate_read_range(kMax, true, c.capacity, c.sector, c.offset, c.length);
        if (c.want) {
            ASSERT_FALSE(r.has_value()) << c.offset << "+" << c.length;
            EXPECT_EQ(r.error(), *c.want) << text_of(r.error());
        } else {
            ASSERT_TRUE(r.has_value()) << text_of(r.error());
            // A valid range reports its end, offset + length; a zero-length read at exactly the
            // capacity is valid.
            EXPECT_EQ(r->end, c.offset + c.length);
        }
    }
    // With the second argument false, the unaligned 1000 + 1000 read refused above is accepted.
    EXPECT_TRUE(validate_read_range(kMax, false, kCap, 512, 1000, 1000).has_value());
}

// ---- Opening and reading ----

TEST_F(DeviceTest, ReadsExactBytesCheckingTheIdentityEveryTime) {
    // The 4096-byte read at 8192 must return exactly the pattern bytes from that offset, with an
    // unchanged drive number and a serial identity.
    DeviceSource source = open_source();
    std::vector<std::uint8_t> buffer(4096);
    const auto match = read_device_at(source, 8192, buffer);
    ASSERT_TRUE(match.has_value()) << text_of(match.error());
    EXPECT_EQ(*match, (IdentityMatch{false, false}));
    const auto all = pattern(64 * 1024);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), all.begin() + 8192));

    // A read of nothing still asks for the identity and reads nothing.
    const std::size_t queries = os.request_count(Request::Descriptor);
    const std::uint64_t reads = os.reads();
    ASSERT_TRUE(read_device_at(source, 0, {}).has_value());
    // An empty read still sends two descriptor requests and no read. After the stick is
    // disconnected, it fails as disconnected.
    EXPECT_EQ(os.request_count(Request::Descriptor), queries + 2);
    EXPECT_EQ(os.reads(), reads);
    os.disconnect(kStick);
    EXPECT_EQ(read_device_at(source, 0, {}).error(), SourceError::disconnected());
}

// read_ahead_device passes offset and length to the OS on the source's handle. A zero length sends
// nothing, so only one read-ahead is recorded.
TEST_F(DeviceTest, ReadAheadGoesToTheSourcesOwnHandle) {
    DeviceSource source = open_source();
    const RawHandle handle = source.handle().raw();
    read_ahead_device(source, 4096, 8192);
    read_ahead_device(source, 4096, 0); // nothing to ask for
    EXPECT_EQ(os.read_aheads(), (std::vector<SimulatedOs::ReadAhead>{{handle, 4096, 8192}}));
}

// Each case opens a source on a fresh machine, injects a fault and optionally reads sector 0. It
// then expects the read at 512 to fail with the listed error.
TEST_F(DeviceTest, ReadFaults) {
    struct Case {
        const char* name;
        std::function<void(SimulatedOs&)> fault;
        bool first_read_passes; // the fault strikes after one good read
        std::optional<SourceError> second_read;
    };
    SimulatedDisk same_model = disk(kStick, bus::usb);
    same_model.serial = "SN0002";
    const Case cases[] = {
        {"disconnect after one read",
         [](SimulatedOs& s) {
             // The action is armed one read past the current count, so it fires after the first
             // good read.
             s.after_reads(s.reads() + 1, [](SimulatedOs& o) { o.disconnect(kStick); });
         },
         true, SourceError::disconnected()},
        {"same model swapped in",
         [&](SimulatedOs& s) {
             // The same model with serial SN0002 is refused on serial_number; in the next case, a
             // 128 KiB disk of the same model is refused on capacity_bytes.
             s.after_reads(s.reads() + 1,
                           [&](SimulatedOs& o) { o.replace_disk(kStick, same_model); });
         },
         true, SourceError::identity_mismatch("serial_number")},
        {"bigger drive swapped in",
         [](SimulatedOs& s) {
             s.after_reads(s.reads() + 1, [](SimulatedOs& o) {
                 o.replace_disk(kStick, disk(kStick, bus::usb, 128 * 1024));
             });
         },
         true, SourceError::identity_mismatch("capacity_bytes")},
        {"the stick becomes the Windows disk",
         [](SimulatedOs& s) { s.set_windows_directory(u"E:\\Windows"); }, false,
         SourceError::system_disk_blocked()},
        {"short read", [](SimulatedOs& s) { s.short_request(kStick, Request::Read, 100); }, false,
         SourceError::short_read(512, 100)},
        {"seek refused", [](SimulatedOs& s) { s.fail_request(kStick, Request::Seek, io_error()); },
         false, source_error_from_os_error(io_error())},
    };
    // The system-disk status is checked again on a read, so a stick that turns into the Windows
    // disk is refused. A 100-byte answer to a 512-byte read is a short read, and a failed seek
    // gives the OS error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedOs fresh;
        fresh.add_disk(disk(kSystem, bus::sata));
        fresh.add_volume('C', kSystem);
        fresh.add_disk(disk(kStick, bus::usb));
        fresh.add_volume('E', kStick);
        {
            const auto expected = probe_drive_letter(fresh, 'E');
            ASSERT_TRUE(expected.has_value());
            auto opened = open_volume_for_imaging(fresh, 'E', *expected);
            ASSERT_TRUE(opened.has_value());
            auto source = open_device_source(std::move(opened->handle), kStick, *expected,
                                             device_max_request_bytes, true);
            ASSERT_TRUE(source.has_value());
            std::vector<std::uint8_t> buffer(512);
            c.fault(fresh);
            if (c.first_read_passes) {
                ASSERT_TRUE(read_device_at(*source, 0, buffer).has_value());
            }
            const auto second = read_device_at(*source, 512, buffer);
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error(), *c.second_read) << text_of(second.error());
        }
        // The inner scope has destroyed the source, so these checks show its handle was closed
        // exactly once, even after failed reads.
        EXPECT_EQ(fresh.open_handles(), 0U);
        EXPECT_EQ(fresh.bad_closes(), 0U);
    }
}

// fail_sector(kStick, 1024, 2) makes the 2048-byte read from 0, which covers byte 1024, fail twice
// with an Io-kind error and then succeed. So a bad sector is reported neither as a disconnection
// nor as a lasting failure.
TEST_F(DeviceTest, ABadSectorStaysAnIoErrorUntilItReads) {
    DeviceSource source = open_source();
    os.fail_sector(kStick, 1024, 2);
    std::vector<std::uint8_t> buffer(2048);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto r = read_device_at(source, 0, buffer);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), SourceError::Kind::Io);
    }
    EXPECT_TRUE(read_device_at(source, 0, buffer).has_value());
}

// A card swapped in its reader keeps the reader's whole identity; the drive's count of media
// tells it, and a read whose bytes may come from the new card never succeeds.
TEST_F(DeviceTest, ANewMediumInTheReaderIsAnotherDrive) {
    using test::native_error::not_supported;
    const std::vector<std::uint8_t> other_card(64 * 1024, 0xC5);
    struct Case {
        const char* name;
        bool counts_media;
        std::function<void(SimulatedOs&)> fault; // after the first good read
        std::optional<SourceError> error;        // of the read that follows; absent: it reads
        std::optional<SourceError> third_error = std::nullopt; // of one more read
    };
    // After opening, any failure or short reply of the media count is reported as
    // media_change_count. The exception is a disconnect, which fails the next read instead.
    const auto media_change = SourceError::identity_mismatch("media_change_count");
    const Case cases[] = {
        {"nothing changes", true, [](SimulatedOs&) {}, std::nullopt},
        {"swapped between reads", true,
         [&](SimulatedOs& s) { s.change_medium(kStick, other_card); }, media_change},
        {"swapped while the read runs", true,
         [&](SimulatedOs& s) {
             // Armed one read ahead, the swap happens during the second read itself, which must
             // still fail.
             s.after_reads(s.reads() + 1,
                           [&](SimulatedOs& o) { o.change_medium(kStick, other_card); });
         },
         media_change},
        {"the count fails later", true,
         [](SimulatedOs& s) { s.fail_request(kStick, Request::MediaChange, io_error()); },
         media_change},
        {"the count request is no longer known", true,
         [](SimulatedOs& s) { s.fail_request(kStick, Request::MediaChange, not_supported()); },
         media_change},
        {"the count comes back short", true,
         [](SimulatedOs& s) { s.short_request(kStick, Request::MediaChange, 2); }, media_change},
        // The read in hand came before the drive went: the next one is refused before it reads.
        {"the count request fails as disconnected", true,
         [](SimulatedOs& s) { s.fail_request(kStick, Request::MediaChange, disconnected()); },
         std::nullopt, SourceError::disconnected()},
        // An older driver: read as before, without the count.
        {"no count kept, swapped between reads", false,
         [&](SimulatedOs& s) { s.change_medium(kStick, other_card); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedOs fresh;
        fresh.add_disk(disk(kSystem, bus::sata));
        fresh.add_volume('C', kSystem);
        SimulatedDisk stick = disk(kStick, bus::usb);
        stick.counts_media = c.counts_media;
        fresh.add_disk(stick);
        fresh.add_volume('E', kStick);
        {
            const auto expected = probe_drive_letter(fresh, 'E');
            ASSERT_TRUE(expected.has_value());
            auto opened = open_volume_for_imaging(fresh, 'E', *expected);
            ASSERT_TRUE(opened.has_value());
            auto source = open_device_source(std::move(opened->handle), kStick, *expected,
                                             device_max_request_bytes, true);
            ASSERT_TRUE(source.has_value()) << text_of(source.error());
            // A source keeps a media count only when the drive provides one.
            EXPECT_EQ(source->media_change_count().has_value(), c.counts_media);
            std::vector<std::uint8_t> buffer(512);
            ASSERT_TRUE(read_device_at(*source, 0, buffer).has_value());
            c.fault(fresh);
            const auto read = read_device_at(*source, 512, buffer);
            if (c.error) {
                ASSERT_FALSE(read.has_value());
                EXPECT_EQ(read.error(), *c.error) << text_of(read.error());
            } else {
                EXPECT_TRUE(read.has_value()) << text_of(read.error());
            }
            if (c.third_error) {
                // The third read fails with no read reaching the disk, so the read count stays
                // where it was.
                const std::uint64_t reads = fresh.reads();
                const auto third = read_device_at(*source, 1024, buffer);
                ASSERT_FALSE(third.has_value());
                EXPECT_EQ(third.error(), *c.third_error) << text_of(third.error());
                EXPECT_EQ(fresh.reads(), reads);
            }
        }
        EXPECT_EQ(fresh.open_handles(), 0U);
    }

    // A count that cannot be read at open, for another reason than an unknown request, refuses
    // the drive; its handle is closed.
    DeviceIdentity expected = probe();
    auto opened = open_volume_for_imaging(os, 'E', expected);
    ASSERT_TRUE(opened.has_value());
    // The fault is set after the volume is opened and before open_device_source, so only the
    // source's own count request meets it. TearDown checks the handle was closed.
    os.fail_request(kStick, Request::MediaChange, io_error());
    const auto source = open_device_source(std::move(opened->handle), kStick, expected,
                                           device_max_request_bytes, true);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), source_error_from_os_error(io_error()));
}

// A bad sector read from another medium is not the first one's.
TEST_F(DeviceTest, AReadThatFailsAfterASwapReportsTheSwap) {
    // Sector 0 of the new medium fails to read, yet the error reported is the media change, not an
    // I/O error.
    DeviceSource source = open_source();
    std::vector<std::uint8_t> buffer(512);
    os.change_medium(kStick, std::vector<std::uint8_t>(64 * 1024, 0));
    os.fail_sector(kStick, 0, 1);
    const auto read = read_device_at(source, 0, buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), SourceError::identity_mismatch("media_change_count"));
}

TEST_F(DeviceTest, RenumberedDrives) {
    // A serial drive that comes back under another number keeps being read.
    const DeviceIdentity expected = probe();
    // Drive 2 becomes 5. The identity probed as 2 still opens on PhysicalDrive5 because it rests
    // on a serial, and the match reports drive_number_changed.
    os.renumber(kStick, 5);
    auto handle = open_device_path(os, physical_drive_path(5), win::generic_read);
    ASSERT_TRUE(handle.has_value());
    auto source =
        open_device_source(std::move(handle).value(), 5, expected, device_max_request_bytes, true);
    ASSERT_TRUE(source.has_value()) << text_of(source.error());
    std::vector<std::uint8_t> buffer(512);
    const auto match = read_device_at(*source, 0, buffer);
    ASSERT_TRUE(match.has_value());
    EXPECT_TRUE(match->drive_number_changed);

    // Opening it by letter with the old identity is refused before the identity is asked.
    const std::size_t lengths = os.request_count(Request::Length);
    // By letter, E: now resolves to drive 5, not the expected 2. The unchanged Length count shows
    // no capacity was asked.
    const auto by_letter = open_volume_for_imaging(os, 'E', expected);
    ASSERT_FALSE(by_letter.has_value());
    EXPECT_EQ(by_letter.error(), SourceError::identity_mismatch("physical_drive_number"));
    EXPECT_EQ(os.request_count(Request::Length), lengths);

    // A session-only drive under another number is refused, and the handle is closed.
    SimulatedDisk anonymous = disk(7, bus::sd);
    anonymous.serial = std::nullopt;
    os.add_disk(anonymous);
    // Disk 7 on SD has no serial, so its identity is session-only and bound to 7.
    const auto session = probe_physical_drive(os, 7);
    ASSERT_TRUE(session.has_value());
    os.renumber(7, 8);
    auto moved = open_device_path(os, physical_drive_path(8), win::generic_read);
    ASSERT_TRUE(moved.has_value());
    const auto refused =
        open_device_source(std::move(moved).value(), 8, *session, device_max_request_bytes, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SourceError::identity_mismatch("physical_drive_number"));
}

// Each defect of the expected identity is refused the same way by opening by letter, by physical
// drive and by open_device_source.
TEST_F(DeviceTest, OpeningRefusesWhatCannotBeEstablished) {
    const DeviceIdentity expected = probe();
    struct Case {
        const char* name;
        std::function<void(DeviceIdentity&)> change;
        SourceError want;
    };
    const Case cases[] = {
        {"unknown status",
         [](DeviceIdentity& e) { e.system_disk_status = SystemDiskStatus::Unknown; },
         SourceError::system_disk_unknown()},
        {"system disk",
         [](DeviceIdentity& e) { e.system_disk_status = SystemDiskStatus::ConfirmedSystem; },
         SourceError::system_disk_blocked()},
        {"zero capacity", [](DeviceIdentity& e) { e.capacity_bytes = 0; },
         SourceError::zero_capacity()},
        {"zero sector", [](DeviceIdentity& e) { e.logical_sector_size = 0; },
         SourceError::zero_sector_size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceIdentity changed = expected;
        c.change(changed);
        EXPECT_EQ(open_volume_for_imaging(os, 'E', changed).error(), c.want);
        EXPECT_EQ(open_physical_drive_for_imaging(os, changed).error(), c.want);
        // The source takes the handle over and closes it without asking the drive anything.
        auto handle = open_device_path(os, "\\\\.\\E:", win::generic_read);
        ASSERT_TRUE(handle.has_value());
        const std::size_t lengths = os.request_count(Request::Length);
        EXPECT_EQ(open_device_source(std::move(handle).value(), kStick, changed,
                                     device_max_request_bytes, true)
                      .error(),
                  c.want);
        // For each case, the Length count stays put and no handle stays open.
        EXPECT_EQ(os.request_count(Request::Length), lengths);
        EXPECT_EQ(os.open_handles(), 0U);
    }
    // The bus rule also applies to the expected identity: NVMe is refused by name.
    DeviceIdentity nvme = expected;
    nvme.bus_type = BusType::Tag::Nvme;
    EXPECT_EQ(open_volume_for_imaging(os, 'E', nvme).error(),
              SourceError::bus_type_not_allowed("nvme"));

    // The fresh guard: the stick has become the Windows disk since it was listed.
    os.set_windows_directory(u"E:\\Windows");
    // System status is worked out again at open time. Once Windows is on E:, the stick is refused
    // even though the expected identity says non-system, and probing it by number fails too.
    EXPECT_EQ(open_volume_for_imaging(os, 'E', expected).error(),
              SourceError::system_disk_blocked());
    EXPECT_EQ(probe_physical_drive(os, kStick).error(), SourceError::system_disk_blocked());
    // Without a Windows directory the status is Unknown. Even the letter '1' gets
    // system_disk_unknown rather than an invalid-letter error, so the system check comes first.
    os.set_windows_directory(std::nullopt);
    EXPECT_EQ(open_physical_drive_for_imaging(os, expected).error(),
              SourceError::system_disk_unknown());
    EXPECT_EQ(open_volume_for_imaging(os, '1', expected).error(),
              SourceError::system_disk_unknown());
}

// probe_physical_drive gives the same stable id as probing E:, and opening by identity goes
// through the PhysicalDrive2 path. Disk 0 is refused as system, a SATA disk by its bus, and a
// missing number with the OS not-found error.
TEST_F(DeviceTest, PhysicalDrivesByNumber) {
    const auto id = probe_physical_drive(os, kStick);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->stable_id, probe().stable_id);
    auto opened = open_physical_drive_for_imaging(os, *id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->physical_drive_number, kStick);
    EXPECT_NE(
        std::find(os.opened_paths().begin(), os.opened_paths().end(), u"\\\\.\\PhysicalDrive2"),
        os.opened_paths().end());
    EXPECT_EQ(probe_physical_drive(os, kSystem).error(), SourceError::system_disk_blocked());
    os.add_disk(disk(3, bus::sata));
    EXPECT_EQ(probe_physical_drive(os, 3).error(), SourceError::bus_type_not_allowed("sata"));
    EXPECT_EQ(probe_physical_drive(os, 9).error(),
              source_error_from_os_error(test::native_error::not_found()));
}

} // namespace
} // namespace kestrel::core
