// Opening drives for imaging and reading them, with the identity checked before every read.
#include "device/device_text.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/image.hpp"

#include <limits>

namespace kestrel::core {

namespace {

Result<void, SourceError> check_expected(const DeviceIdentity& expected, OsInterface& os) {
    KESTREL_TRY_VOID(check_source_validity(expected));
    if (!expected.bus_type.raw_read_allowed()) {
        return err(SourceError::bus_type_not_allowed(std::string(expected.bus_type.text())));
    }
    // A fresh decision: the listing's answer may be stale.
    return detail::refuse_system_disk(system_disk_status_of(os, expected.physical_drive_number));
}

// Compares optional ids after trimming and ASCII lower-casing; absent equals absent only.
bool same_optional_id(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return lowercase_optional_id(a) == lowercase_optional_id(b);
}

Result<void, SourceError> check_side(const DeviceIdentity& identity) {
    if (identity.system_disk_status == SystemDiskStatus::ConfirmedSystem) {
        return err(SourceError::system_disk_blocked());
    }
    if (identity.system_disk_status != SystemDiskStatus::ConfirmedNonSystem) {
        return err(SourceError::system_disk_unknown());
    }
    return check_source_validity(identity);
}

bool drive_gone(const SourceError& error) {
    return error.kind() == SourceError::Kind::Disconnected ||
           error.kind() == SourceError::Kind::PermissionDenied;
}

// A new card in the same reader keeps every field of the identity; only the drive's count of
// media tells it. A drive that answered at open and gives no count now is not taken on trust; one
// that is gone fails as such.
Result<void, SourceError> check_same_medium(const DeviceSource& source) {
    const std::optional<std::uint32_t>& expected = source.media_change_count();
    if (!expected) {
        return Ok{};
    }
    const auto now = media_change_count(source.handle().os(), source.handle().raw());
    if (!now && drive_gone(now.error())) {
        return err(now.error());
    }
    if (!now || *now != expected) {
        return err(SourceError::identity_mismatch("media_change_count"));
    }
    return Ok{};
}

} // namespace

std::optional<std::string> lowercase_optional_id(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string out(detail::trim_white_space(*text));
    if (out.empty()) {
        return std::nullopt;
    }
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

Result<IdentityMatch, SourceError> verify_device_identity(const DeviceIdentity& expected,
                                                          const DeviceIdentity& actual) {
    KESTREL_TRY_VOID(check_side(expected));
    KESTREL_TRY_VOID(check_side(actual));
    const auto mismatch = [](const char* field) {
        return err(SourceError::identity_mismatch(field));
    };
    if (!(expected.bus_type == actual.bus_type))
        return mismatch("bus_type");
    if (expected.capacity_bytes != actual.capacity_bytes)
        return mismatch("capacity_bytes");
    if (expected.logical_sector_size != actual.logical_sector_size) {
        return mismatch("logical_sector_size");
    }
    if (expected.physical_sector_size != actual.physical_sector_size) {
        return mismatch("physical_sector_size");
    }
    if (!same_optional_id(expected.vendor_id, actual.vendor_id))
        return mismatch("vendor_id");
    if (!same_optional_id(expected.product_id, actual.product_id))
        return mismatch("product_id");
    if (expected.identity_stability != actual.identity_stability) {
        return mismatch("identity_stability");
    }
    if (expected.identity_stability == IdentityStability::SessionOnly) {
        if (expected.physical_drive_number != actual.physical_drive_number) {
            return mismatch("physical_drive_number");
        }
        if (expected.stable_id != actual.stable_id)
            return mismatch("stable_id");
        return IdentityMatch{true, false};
    }
    const auto expected_serial = lowercase_optional_id(expected.serial_number);
    if (!expected_serial || expected_serial != lowercase_optional_id(actual.serial_number)) {
        return mismatch("serial_number");
    }
    if (expected.stable_id != actual.stable_id)
        return mismatch("stable_id");
    return IdentityMatch{false, expected.physical_drive_number != actual.physical_drive_number};
}

Result<ReadRange, SourceError> validate_read_range(std::uint64_t max_request_bytes,
                                                   bool sector_aligned, std::uint64_t capacity,
                                                   std::uint32_t logical_sector_size,
                                                   std::uint64_t offset, std::uint64_t length) {
    if (logical_sector_size == 0)
        return err(SourceError::zero_sector_size());
    if (capacity == 0)
        return err(SourceError::zero_capacity());
    if (length > max_request_bytes) {
        return err(SourceError::request_too_large(length, max_request_bytes));
    }
    if (offset > std::numeric_limits<std::uint64_t>::max() - length) {
        return err(SourceError::range_overflow());
    }
    const std::uint64_t end = offset + length;
    if (end > capacity)
        return err(SourceError::range_exceeds_source(offset, length, capacity));
    if (sector_aligned) {
        if (offset % logical_sector_size != 0) {
            return err(SourceError::offset_not_aligned(offset, logical_sector_size));
        }
        if (length % logical_sector_size != 0) {
            return err(SourceError::length_not_aligned(length, logical_sector_size));
        }
    }
    return ReadRange{offset, length, end};
}

Result<std::uint64_t, SourceError> read_raw_at(OsInterface& os, RawHandle handle,
                                               std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        buffer.size() > std::numeric_limits<std::uint32_t>::max()) {
        return err(SourceError::range_overflow());
    }
    if (auto moved =
            os.set_file_pointer_ex(handle, static_cast<std::int64_t>(offset), win::file_begin);
        !moved) {
        return err(source_error_from_os_error(moved.error()));
    }
    auto count = os.read_file(handle, buffer);
    if (!count) {
        return err(source_error_from_os_error(count.error()));
    }
    return std::uint64_t{*count};
}

Result<OpenedDevice, SourceError> open_volume_for_imaging(OsInterface& os, char letter,
                                                          const DeviceIdentity& expected) {
    KESTREL_TRY_VOID(check_expected(expected, os));
    KESTREL_TRY(const char upper, detail::upper_drive_letter(letter));
    KESTREL_TRY(OwnedHandle handle,
                open_device_path(os, volume_device_path(upper), win::generic_read));
    KESTREL_TRY(const std::uint32_t number, storage_device_number(os, handle.raw()));
    if (number != expected.physical_drive_number) {
        return err(SourceError::identity_mismatch("physical_drive_number"));
    }
    KESTREL_TRY(const DeviceIdentity queried, query_device_identity(os, handle.raw(), number));
    KESTREL_TRY_VOID(verify_device_identity(expected, queried));
    return OpenedDevice{std::move(handle), number};
}

Result<OpenedDevice, SourceError> open_physical_drive_for_imaging(OsInterface& os,
                                                                  const DeviceIdentity& expected) {
    KESTREL_TRY_VOID(check_expected(expected, os));
    const std::uint32_t number = expected.physical_drive_number;
    KESTREL_TRY(OwnedHandle handle,
                open_device_path(os, physical_drive_path(number), win::generic_read));
    KESTREL_TRY(const DeviceIdentity queried, query_device_identity(os, handle.raw(), number));
    KESTREL_TRY_VOID(verify_device_identity(expected, queried));
    return OpenedDevice{std::move(handle), number};
}

Result<DeviceIdentity, SourceError> probe_physical_drive(OsInterface& os,
                                                         std::uint32_t physical_drive_number) {
    switch (system_disk_status_of(os, physical_drive_number)) {
    case SystemDiskStatus::ConfirmedSystem:
        return err(SourceError::system_disk_blocked());
    case SystemDiskStatus::Unknown:
        return err(SourceError::system_disk_unknown());
    case SystemDiskStatus::ConfirmedNonSystem:
        break;
    }
    KESTREL_TRY(OwnedHandle handle, open_device_path(os, physical_drive_path(physical_drive_number),
                                                     win::generic_read));
    KESTREL_TRY(DeviceIdentity identity,
                query_device_identity(os, handle.raw(), physical_drive_number));
    KESTREL_TRY_VOID(check_source_validity(identity));
    if (!identity.bus_type.raw_read_allowed()) {
        return err(SourceError::bus_type_not_allowed(std::string(identity.bus_type.text())));
    }
    close_handle(std::move(handle));
    return identity;
}

Result<DeviceSource, SourceError> open_device_source(OwnedHandle handle,
                                                     std::uint32_t physical_drive_number,
                                                     const DeviceIdentity& expected,
                                                     std::uint64_t max_request_bytes,
                                                     bool sector_aligned) {
    // Every early return drops `handle`, which closes it.
    KESTREL_TRY_VOID(check_source_validity(expected));
    if (!handle.is_open()) {
        return err(SourceError::disconnected());
    }
    KESTREL_TRY(const DeviceIdentity queried,
                query_device_identity(handle.os(), handle.raw(), physical_drive_number));
    KESTREL_TRY_VOID(verify_device_identity(expected, queried));
    KESTREL_TRY(const std::optional<std::uint32_t> media,
                media_change_count(handle.os(), handle.raw()));
    return DeviceSource(expected, max_request_bytes, sector_aligned, std::move(handle),
                        physical_drive_number, media);
}

Result<IdentityMatch, SourceError> read_device_at(DeviceSource& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer) {
    const OwnedHandle& handle = source.handle();
    if (!handle.is_open()) {
        return err(SourceError::disconnected());
    }
    OsInterface& os = handle.os();
    KESTREL_TRY(const DeviceIdentity queried,
                query_device_identity(os, handle.raw(), source.physical_drive_number()));
    KESTREL_TRY(const IdentityMatch match, verify_device_identity(source.identity(), queried));
    KESTREL_TRY_VOID(validate_read_range(source.max_request_bytes(), source.sector_aligned(),
                                         queried.capacity_bytes, queried.logical_sector_size,
                                         offset, buffer.size()));
    if (buffer.empty()) {
        return match;
    }
    if (source.medium_unconfirmed()) {
        KESTREL_TRY_VOID(check_same_medium(source));
        source.set_medium_unconfirmed(false);
    }
    auto read = read_raw_at(os, handle.raw(), offset, buffer);
    if (!read) {
        // A sector that fails on another medium must not be recorded as the first one's.
        if (read.error().kind() == SourceError::Kind::Io) {
            KESTREL_TRY_VOID(check_same_medium(source));
        }
        return read.take_error();
    }
    const std::uint64_t count = *read;
    if (count != buffer.size()) {
        return err(SourceError::short_read(buffer.size(), count));
    }
    // Asked after the read: bytes that may come from another medium never reach the caller. A
    // drive gone since gave these bytes before it went; the next read asks again first.
    if (auto same = check_same_medium(source); !same) {
        if (!drive_gone(same.error())) {
            return same.take_error();
        }
        source.set_medium_unconfirmed(true);
    }
    return match;
}

void read_ahead_device(const DeviceSource& source, std::uint64_t offset, std::uint64_t length) {
    const OwnedHandle& handle = source.handle();
    if (handle.is_open() && length > 0) {
        handle.os().read_ahead(handle.raw(), offset, length);
    }
}

} // namespace kestrel::core
