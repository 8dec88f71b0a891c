#include "kestrel/core/identity.hpp"

namespace kestrel::core {

BusType BusType::from_windows_code(std::uint32_t code) {
    switch (code) {
    case 0:
        return Tag::Unknown;
    case 7:
        return Tag::Usb;
    case 12:
        return Tag::Sd;
    case 13:
        return Tag::Mmc;
    case 4:
        return Tag::Ieee1394;
    case 11:
        return Tag::Sata;
    case 17:
        return Tag::Nvme;
    default:
        return other(code);
    }
}

std::string_view BusType::text() const {
    switch (tag_) {
    case Tag::Unknown:
        return "unknown";
    case Tag::Usb:
        return "usb";
    case Tag::Sd:
        return "sd";
    case Tag::Mmc:
        return "mmc";
    case Tag::Ieee1394:
        return "ieee1394";
    case Tag::Sata:
        return "sata";
    case Tag::Nvme:
        return "nvme";
    case Tag::FileBacked:
        return "file-backed";
    case Tag::Other:
        return "other";
    }
    return "other";
}

std::string_view identity_stability_text(IdentityStability s) {
    return s == IdentityStability::DeviceSerial ? "device-serial" : "session-only";
}

std::string_view system_disk_status_text(SystemDiskStatus s) {
    switch (s) {
    case SystemDiskStatus::ConfirmedSystem:
        return "confirmed-system";
    case SystemDiskStatus::ConfirmedNonSystem:
        return "confirmed-non-system";
    case SystemDiskStatus::Unknown:
        return "unknown";
    }
    return "unknown";
}

DeviceIdentity clone_device_identity(const DeviceIdentity& identity) {
    return identity;
}

DeviceIdentity file_backed_identity(std::string_view path_text, std::uint64_t length,
                                    std::uint32_t logical_sector_size) {
    DeviceIdentity id;
    id.physical_drive_number = 0;
    id.bus_type = BusType::Tag::FileBacked;
    id.vendor_id = "KESTREL";
    id.product_id = "RecoveryImage";
    id.serial_number = std::string(path_text);
    id.capacity_bytes = length;
    id.logical_sector_size = logical_sector_size;
    id.stable_id = "file:" + std::string(path_text) + ":" + std::to_string(length);
    id.identity_stability = IdentityStability::DeviceSerial;
    id.system_disk_status = SystemDiskStatus::ConfirmedNonSystem;
    return id;
}

} // namespace kestrel::core
