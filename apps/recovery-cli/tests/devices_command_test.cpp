/*
 * Tests the "devices" command against a SimulatedOs, with standard output compared byte for byte
 * and standard error required to stay empty. Other tests cover turning a drive into a row, a
 * listing that fails before anything is printed, and, off Windows, the built program run on the
 * real machine. devices_on is the shared path: it runs run_devices_on with two string streams and
 * hands back the outcome with what was printed.
 */
#include "devices_command.hpp"
#include "support/loop_device.hpp"
#include "support/simulated_os.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <iostream>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel::cli {
namespace {

using test::SimulatedDisk;
using test::SimulatedOs;

struct Printed {
    Outcome outcome;
    std::string out;
};

Printed devices_on(SimulatedOs& os) {
    std::ostringstream out, err;
    Outcome outcome = run_devices_on(os, {out, err});
    // Every simulated run here must leave standard error empty, even when the outcome is an error,
    // since that error is returned rather than printed.
    EXPECT_TRUE(err.str().empty());
    return {std::move(outcome), out.str()};
}

SimulatedDisk disk(std::uint32_t number, std::uint32_t bus) {
    SimulatedDisk d;
    d.number = number;
    d.bus = bus;
    // 1 MiB of zeros, which is why the expected document shows capacity_bytes 1048576.
    d.bytes.assign(1 << 20, 0);
    return d;
}

// With no disks at all, both arrays are empty and the document is exactly four lines.
TEST(DevicesCommand, NoExternalDrivesIsFourLines) {
    SimulatedOs os;
    const auto printed = devices_on(os);
    ASSERT_TRUE(printed.outcome.has_value());
    EXPECT_EQ(printed.out, "{\n  \"devices\": [],\n  \"warnings\": []\n}\n");
}

TEST(DevicesCommand, DocumentByteForByte) {
    SimulatedOs os;
    // Disk 0 holds volume C. It is left out of "devices" and shows up only as a warning that the
    // system disk is blocked.
    os.add_disk(disk(0, test::bus_code::nvme));
    os.add_volume('C', 0);
    SimulatedDisk stick = disk(3, test::bus_code::usb);
    // The surrounding spaces and the tab are trimmed in vendor_id and product_id, and the inner
    // quotes are escaped. The same text, lower-cased and joined with hyphens, forms stable_id.
    stick.vendor = " SanDisk ";
    stick.product = "Cruzer \"Blade\"\t";
    // A physical sector size of 0 is printed as null, not as 0.
    stick.physical_sector_size = 0;
    os.add_disk(stick);
    test::SimulatedVolume unlabelled;
    unlabelled.letter = 'F';
    unlabelled.disk = 3;
    // An empty label is printed as volume_label null.
    unlabelled.label = u"";
    unlabelled.file_system = u"exFAT";
    os.add_volume(unlabelled);

    const auto printed = devices_on(os);
    ASSERT_TRUE(printed.outcome.has_value());
    EXPECT_EQ(printed.out, R"({
  "devices": [
    {
      "drive_letter": "F",
      "volume_label": null,
      "file_system": "exFAT",
      "physical_drive_number": 3,
      "bus_type": "usb",
      "vendor_id": "SanDisk",
      "product_id": "Cruzer \"Blade\"",
      "serial_number": "SN0001",
      "capacity_bytes": 1048576,
      "logical_sector_size": 512,
      "physical_sector_size": null,
      "stable_id": "usb:sandisk:cruzer-blade:sn0001",
      "identity_stability": "device-serial",
      "system_disk_status": "confirmed-non-system"
    }
  ],
  "warnings": [
    "C: 검사 제외 · system disk is blocked"
  ]
}
)");
}

TEST(DevicesCommand, RowKeepsOtherBusWithoutItsCodeAndEscapesControls) {
    core::ExternalDrive drive;
    drive.drive_letter = 'G';
    // An unrecognised bus keeps only "other" in the row; the code 42 does not appear.
    drive.identity.bus_type = core::BusType::other(42);
    // The literal is split because a C++ hex escape takes every following hex digit: "\x01b" would
    // be the single byte 0x1B.
    drive.identity.product_id = std::string("a\x01"
                                            "b\xFF");
    drive.identity.identity_stability = core::IdentityStability::SessionOnly;
    const DeviceRow row = to_device_row(drive);
    EXPECT_EQ(row.bus_type, "other");
    EXPECT_EQ(row.identity_stability, "session-only");
    EXPECT_EQ(row.system_disk_status, "unknown");
    const auto text = device_list_document({{row}, {}});
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"product_id\": \"a\\u0001b\xEF\xBF\xBD\""), std::string::npos) << *text;
}

TEST(DevicesCommand, AFailedListingPrintsNothing) {
    SimulatedOs os;
    os.fail_logical_drives(test::native_error::io_error());
    const auto printed = devices_on(os);
    ASSERT_FALSE(printed.outcome.has_value());
    // The listing error is returned as the outcome, with nothing at all written to standard
    // output.
    EXPECT_TRUE(printed.outcome.error().starts_with("Windows 드라이브 목록을 읽지 못했습니다: "));
    EXPECT_TRUE(printed.out.empty());
}

#ifndef _WIN32
// The program itself on this machine: nothing listed, the root disk blocked, loop devices
// refused for their bus.
TEST(DevicesCommand, RunsForRealOnThisMachine) {
    // A 1 MiB zero-filled file is attached as a loop device. attach can give an empty result where
    // loop devices cannot be made, and then the bus warning is not required below.
    test::TempDir dir;
    test::write_file(dir / "loop.img", std::vector<std::uint8_t>(1 << 20));
    const auto loop = test::LoopDevice::attach(dir / "loop.img");
    // Other tests attach and detach loop devices in parallel, so a listing can catch one
    // half-made; the machine's own disks must still come out right within a few tries.
    std::string out;
    int status = -1, blocked = 0, other_bus = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Standard error is merged into the pipe, so an error message also lands in out and makes
        // the JSON parse below fail for that attempt.
        FILE* pipe = ::popen((std::string(KESTREL_CLI_PATH) + " devices 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        out.clear();
        std::array<char, 4096> chunk{};
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
            out.append(chunk.data(), n);
        status = ::pclose(pipe);
        // With exceptions off, bad JSON yields a discarded value instead of throwing.
        const auto doc = nlohmann::ordered_json::parse(out, nullptr, false);
        // The machine is expected to have no listable external drives, so anything in "devices"
        // counts as a failed attempt.
        if (status != 0 || doc.is_discarded() || doc["devices"] != nlohmann::ordered_json::array()) {
            std::cerr << "devices, attempt " << attempt + 1 << ":\n" << out << '\n';
            continue;
        }
        // Counts are reset for each attempt, so the checks after the loop see only the last
        // listing.
        blocked = other_bus = 0;
        for (const auto& note : doc["warnings"]) {
            const std::string text = note.get<std::string>();
            blocked += text.ends_with(" · system disk is blocked") ? 1 : 0;
            other_bus +=
                text.ends_with(" · physical raw reading is not allowed for bus type: other") ? 1 : 0;
        }
        // Exactly one blocked system disk, plus at least one refusal for the "other" bus when a
        // loop device was attached.
        if (blocked == 1 && (!loop || other_bus >= 1)) {
            break;
        }
        std::cerr << "devices, attempt " << attempt + 1 << ":\n" << out << '\n';
    }
    // These checks see the values from the last attempt, whether the loop broke early or ran all
    // five times.
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(blocked, 1) << out;
    if (loop) {
        EXPECT_GE(other_bus, 1) << out;
    }
}
#endif

} // namespace
} // namespace kestrel::cli
