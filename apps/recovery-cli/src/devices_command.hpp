// The "devices" command: the external drives that may be read, and the notes of those left out.
#pragma once

#include "driver.hpp"
#include "kestrel/core/device.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

// One drive as a flat record; the enumerations are held as their texts.
struct DeviceRow {
    char drive_letter = 'A';
    std::optional<std::string> volume_label;
    std::optional<std::string> file_system;
    std::uint32_t physical_drive_number = 0;
    std::string bus_type;
    std::optional<std::string> vendor_id;
    std::optional<std::string> product_id;
    std::optional<std::string> serial_number;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    std::optional<std::uint32_t> physical_sector_size;
    std::string stable_id;
    std::string identity_stability;
    std::string system_disk_status;
};

struct DeviceListReport {
    std::vector<DeviceRow> devices;
    std::vector<std::string> warnings;
};

DeviceRow to_device_row(const core::ExternalDrive& drive);
std::vector<DeviceRow> device_rows(const std::vector<core::ExternalDrive>& drives);
// Appends the row's object to `devices`.
void write_device_row(nlohmann::ordered_json& devices, const DeviceRow& row);
// The printed text of the report (no final line feed), or the JSON writer's error text.
Result<std::string, std::string> device_list_document(const DeviceListReport& report);

// The command body over a given operating-system layer.
Outcome run_devices_on(core::OsInterface& os, Console console);

} // namespace kestrel::cli
