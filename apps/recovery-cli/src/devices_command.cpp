/*
 * Implements the devices command. It lists external drives through an OS layer and flattens each
 * one into a DeviceRow with its enumerations as text. It then prints one pretty JSON document with
 * a devices array and a warnings array. run_devices binds the native OS layer, while
 * run_devices_on works on any OsInterface given to it. JSON writer exceptions become the command's
 * error text instead of leaving the function.
 */
#include "devices_command.hpp"

#include "kestrel/core/json.hpp"

#include <ostream>

namespace kestrel::cli {

namespace {

// An empty optional becomes JSON null, so every key appears in every device object.
template <class T> nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Copies the fields one for one. Bus type, identity stability and system-disk status become their
// text forms.
DeviceRow to_device_row(const core::ExternalDrive& drive) {
    const core::DeviceIdentity& id = drive.identity;
    DeviceRow row;
    row.drive_letter = drive.drive_letter;
    row.volume_label = drive.volume_label;
    row.file_system = drive.file_system;
    row.physical_drive_number = id.physical_drive_number;
    row.bus_type = std::string(id.bus_type.text());
    row.vendor_id = id.vendor_id;
    row.product_id = id.product_id;
    row.serial_number = id.serial_number;
    row.capacity_bytes = id.capacity_bytes;
    row.logical_sector_size = id.logical_sector_size;
    row.physical_sector_size = id.physical_sector_size;
    row.stable_id = id.stable_id;
    row.identity_stability = std::string(core::identity_stability_text(id.identity_stability));
    row.system_disk_status = std::string(core::system_disk_status_text(id.system_disk_status));
    return row;
}

std::vector<DeviceRow> device_rows(const std::vector<core::ExternalDrive>& drives) {
    std::vector<DeviceRow> rows;
    rows.reserve(drives.size());
    for (const auto& drive : drives) {
        rows.push_back(to_device_row(drive));
    }
    return rows;
}

// ordered_json keeps insertion order, so the printed keys follow the order of these lines.
void write_device_row(nlohmann::ordered_json& devices, const DeviceRow& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The letter is written as a one-character string, so 'E' becomes "E".
    object["drive_letter"] = std::string(1, row.drive_letter);
    object["volume_label"] = optional_value(row.volume_label);
    object["file_system"] = optional_value(row.file_system);
    object["physical_drive_number"] = row.physical_drive_number;
    object["bus_type"] = row.bus_type;
    object["vendor_id"] = optional_value(row.vendor_id);
    object["product_id"] = optional_value(row.product_id);
    object["serial_number"] = optional_value(row.serial_number);
    object["capacity_bytes"] = row.capacity_bytes;
    object["logical_sector_size"] = row.logical_sector_size;
    object["physical_sector_size"] = optional_value(row.physical_sector_size);
    object["stable_id"] = row.stable_id;
    object["identity_stability"] = row.identity_stability;
    object["system_disk_status"] = row.system_disk_status;
    devices.push_back(std::move(object));
}

// Any nlohmann exception raised while building or printing the document is caught and returned as
// its message text.
Result<std::string, std::string> device_list_document(const DeviceListReport& report) {
    try {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        nlohmann::ordered_json devices = nlohmann::ordered_json::array();
        for (const auto& row : report.devices) {
            write_device_row(devices, row);
        }
        document["devices"] = std::move(devices);
        // Notes about drives left out are written as warnings, in their listing order.
        document["warnings"] = report.warnings;
        return core::pretty_json(document);
    } catch (const nlohmann::ordered_json::exception& e) {
        return err(std::string(e.what()));
    }
}

Outcome run_devices_on(core::OsInterface& os, Console console) {
    auto listing = core::list_external_drives(os);
    // A listing failure passes its error through unchanged, and nothing is printed.
    if (!listing) {
        return err(std::move(listing).error());
    }
    const DeviceListReport report{device_rows(listing->drives), listing->notes};
    // KESTREL_TRY returns the JSON error early, before anything is written.
    KESTREL_TRY(const std::string text, device_list_document(report));
    console.out << text << '\n';
    // Flushing here makes a write failure show in the stream's state before run_entry checks it.
    console.out.flush();
    return Ok{};
}

Outcome run_devices(Console console) {
    // The native OS layer lives only for this call.
    const auto os = core::make_native_os();
    return run_devices_on(*os, console);
}

} // namespace kestrel::cli
