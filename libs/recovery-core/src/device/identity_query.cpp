// The identity of an opened drive, asked through storage control requests.
#include "device/device_text.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/storage_structures.hpp"

#include <array>
#include <cerrno>
#include <vector>

namespace kestrel::core {

namespace {

// A control request into a zero-filled buffer; the count returned or the mapped OS error.
Result<std::uint32_t, SourceError> control(OsInterface& os, RawHandle handle, std::uint32_t code,
                                           std::span<const std::uint8_t> input,
                                           std::span<std::uint8_t> output) {
    auto returned = os.device_io_control(handle, code, input, output);
    if (!returned) {
        return err(source_error_from_os_error(returned.error()));
    }
    return *returned;
}

// The answers of a driver that does not know a request.
bool request_not_supported(OsErrorCode code) {
#ifdef _WIN32
    return code == 1 || code == 50; // ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED
#else
    return code == ENOTTY || code == EOPNOTSUPP;
#endif
}

} // namespace

std::string normalize_id_part(std::string_view text) {
    const std::string_view trimmed = detail::trim_white_space(text);
    std::string out;
    bool in_other_run = false;
    for (const char c : trimmed) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            out.push_back(c);
            in_other_run = false;
        } else if (u >= 'A' && u <= 'Z') {
            out.push_back(static_cast<char>(u - 'A' + 'a'));
            in_other_run = false;
        } else if (!in_other_run) {
            out.push_back('-');
            in_other_run = true;
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

Result<std::uint32_t, SourceError> storage_device_number(OsInterface& os, RawHandle handle) {
    std::array<std::uint8_t, device_number_size> output{};
    KESTREL_TRY(const std::uint32_t returned,
                control(os, handle, win::ioctl_storage_get_device_number, {}, output));
    return parse_device_number(output, returned);
}

Result<std::optional<std::uint32_t>, SourceError> media_change_count(OsInterface& os,
                                                                     RawHandle handle) {
    std::array<std::uint8_t, media_change_count_size> output{};
    const auto returned =
        os.device_io_control(handle, win::ioctl_storage_check_verify2, {}, output);
    if (!returned) {
        if (request_not_supported(returned.error())) {
            return std::optional<std::uint32_t>{};
        }
        return err(source_error_from_os_error(returned.error()));
    }
    return parse_media_change_count(output, *returned);
}

Result<DeviceIdentity, SourceError> query_device_identity(OsInterface& os, RawHandle handle,
                                                          std::uint32_t physical_drive_number) {
    DeviceIdentity identity;
    identity.physical_drive_number = physical_drive_number;
    identity.system_disk_status = system_disk_status_of(os, physical_drive_number);

    std::array<std::uint8_t, length_info_size> length{};
    KESTREL_TRY(const std::uint32_t length_returned,
                control(os, handle, win::ioctl_disk_get_length_info, {}, length));
    KESTREL_TRY(identity.capacity_bytes, parse_length_info(length, length_returned));

    // A missing alignment property is normal (older drivers); the geometry answers instead.
    std::array<std::uint8_t, alignment_descriptor_size> alignment{};
    const auto alignment_query = property_query_input(win::storage_access_alignment_property);
    const auto alignment_returned =
        os.device_io_control(handle, win::ioctl_storage_query_property, alignment_query, alignment);
    std::optional<AlignmentSectors> sectors;
    if (alignment_returned) {
        sectors = parse_alignment_descriptor(alignment, *alignment_returned);
    }
    if (sectors) {
        identity.logical_sector_size = sectors->logical;
        identity.physical_sector_size = sectors->physical;
    } else {
        std::array<std::uint8_t, drive_geometry_size> geometry{};
        KESTREL_TRY(const std::uint32_t geometry_returned,
                    control(os, handle, win::ioctl_disk_get_drive_geometry, {}, geometry));
        KESTREL_TRY(identity.logical_sector_size,
                    parse_drive_geometry(geometry, geometry_returned));
    }

    // Size first, then exactly that many bytes, so no fixed buffer limits the descriptor.
    const auto device_query = property_query_input(win::storage_device_property);
    std::array<std::uint8_t, descriptor_header_size> header{};
    KESTREL_TRY_VOID(control(os, handle, win::ioctl_storage_query_property, device_query, header));
    KESTREL_TRY(const std::uint32_t size, parse_descriptor_size(header));
    std::vector<std::uint8_t> descriptor(size, 0);
    KESTREL_TRY(const std::uint32_t descriptor_returned,
                control(os, handle, win::ioctl_storage_query_property, device_query, descriptor));
    KESTREL_TRY(DescriptorFields fields, parse_device_descriptor(descriptor, descriptor_returned));

    identity.vendor_id = std::move(fields.vendor_id);
    identity.product_id = std::move(fields.product_id);
    identity.serial_number = std::move(fields.serial_number);
    identity.bus_type = BusType::from_windows_code(fields.bus_code);

    const std::string bus(identity.bus_type.text());
    const std::string vendor = normalize_id_part(identity.vendor_id.value_or("unknown"));
    const std::string product = normalize_id_part(identity.product_id.value_or("unknown"));
    const std::string serial =
        identity.serial_number ? normalize_id_part(*identity.serial_number) : std::string();
    if (!serial.empty()) {
        identity.stable_id = bus + ":" + vendor + ":" + product + ":" + serial;
        identity.identity_stability = IdentityStability::DeviceSerial;
    } else {
        identity.stable_id = "session:" + bus + ":" + vendor + ":" + product + ":physical-drive-" +
                             std::to_string(physical_drive_number);
        identity.identity_stability = IdentityStability::SessionOnly;
    }
    return identity;
}

} // namespace kestrel::core
