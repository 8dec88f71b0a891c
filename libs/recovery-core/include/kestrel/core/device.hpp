// External drives: identity query, listing with the system-disk guard, and raw reads that check
// the drive's identity before every read. Every operation takes the operating-system layer.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/result.hpp"
#include "kestrel/core/storage_structures.hpp" // descriptor_string

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::core {

// ---- Identity query ----

// `handle` opened with read access; `physical_drive_number` is the disk it belongs to.
Result<DeviceIdentity, SourceError> query_device_identity(OsInterface& os, RawHandle handle,
                                                          std::uint32_t physical_drive_number);
Result<std::uint32_t, SourceError> storage_device_number(OsInterface& os, RawHandle handle);
// The count of media the drive has seen (IOCTL_STORAGE_CHECK_VERIFY2); absent where the drive
// keeps none (older drivers do not know the request).
Result<std::optional<std::uint32_t>, SourceError> media_change_count(OsInterface& os,
                                                                     RawHandle handle);
// One component of a stable id: ASCII letters lower-cased, digits kept, every run of other
// characters one '-', no leading or trailing '-'.
std::string normalize_id_part(std::string_view text);

// ---- Listing and the system-disk guard ----

struct ExternalDrive {
    DeviceIdentity identity;
    std::optional<std::string> volume_label;
    std::optional<std::string> file_system;
    char drive_letter = 'A';
};

struct DriveListing {
    std::vector<ExternalDrive> drives;
    std::vector<std::string> notes; // "{letter}: 검사 제외 · {error}"
};

// Fails only when the logical drives cannot be read (Korean failure text).
Result<DriveListing, std::string> list_external_drives(OsInterface& os);
std::string describe_external_drive(const ExternalDrive& drive);
Result<DeviceIdentity, SourceError> probe_drive_letter(OsInterface& os, char letter);
// Never fails: every failure is the answer unknown.
SystemDiskStatus system_disk_status_of(OsInterface& os, std::uint32_t physical_drive_number);
Result<std::uint32_t, SourceError> physical_drive_number_of_letter(OsInterface& os, char letter);
// Share read and write, open existing; never with write access.
Result<OwnedHandle, SourceError> open_device_path(OsInterface& os, std::string_view path,
                                                  std::uint32_t desired_access);
void close_handle(OwnedHandle handle);
// The units before the first 0 among the first n, lossy UTF-16, trimmed; absent when empty.
std::optional<std::string> wide_buffer_text(std::span<const char16_t> buffer, std::size_t n);

// "\\.\E:" and "\\.\PhysicalDrive3".
std::string volume_device_path(char upper_letter);
std::string physical_drive_path(std::uint32_t number);

// ---- Identity verification and raw reads ----

struct IdentityMatch {
    bool session_only = false;
    bool drive_number_changed = false;
    bool operator==(const IdentityMatch&) const = default;
};

// An opened raw volume or physical drive bound to the identity it was opened with. Owns its
// handle; one thread at a time (the file position belongs to the handle).
class DeviceSource {
  public:
    DeviceSource(DeviceIdentity identity, std::uint64_t max_request_bytes, bool sector_aligned,
                 OwnedHandle handle, std::uint32_t physical_drive_number,
                 std::optional<std::uint32_t> media_change_count = std::nullopt)
        : identity_(std::move(identity)), max_request_bytes_(max_request_bytes),
          sector_aligned_(sector_aligned), handle_(std::move(handle)),
          physical_drive_number_(physical_drive_number), media_change_count_(media_change_count) {}
    DeviceSource(DeviceSource&&) noexcept = default;
    DeviceSource& operator=(DeviceSource&&) noexcept = default;

    const DeviceIdentity& identity() const { return identity_; }
    std::uint64_t max_request_bytes() const { return max_request_bytes_; }
    bool sector_aligned() const { return sector_aligned_; }
    const OwnedHandle& handle() const { return handle_; }
    std::uint32_t physical_drive_number() const { return physical_drive_number_; }
    // The count when the source was opened; absent when the drive keeps none.
    const std::optional<std::uint32_t>& media_change_count() const { return media_change_count_; }
    // Set when the count could not be asked after a read because the drive was gone: the next
    // read asks before it reads.
    bool medium_unconfirmed() const { return medium_unconfirmed_; }
    void set_medium_unconfirmed(bool unconfirmed) { medium_unconfirmed_ = unconfirmed; }

  private:
    DeviceIdentity identity_;
    std::uint64_t max_request_bytes_;
    bool sector_aligned_;
    OwnedHandle handle_;
    std::uint32_t physical_drive_number_;
    std::optional<std::uint32_t> media_change_count_;
    bool medium_unconfirmed_ = false;
};

inline constexpr std::uint64_t device_max_request_bytes = 1048576;

struct OpenedDevice {
    OwnedHandle handle;
    std::uint32_t physical_drive_number = 0;
};

Result<OpenedDevice, SourceError> open_volume_for_imaging(OsInterface& os, char letter,
                                                          const DeviceIdentity& expected);
Result<OpenedDevice, SourceError> open_physical_drive_for_imaging(OsInterface& os,
                                                                  const DeviceIdentity& expected);
Result<DeviceIdentity, SourceError> probe_physical_drive(OsInterface& os,
                                                         std::uint32_t physical_drive_number);
// Takes the handle over: on failure it is closed before returning.
Result<DeviceSource, SourceError> open_device_source(OwnedHandle handle,
                                                     std::uint32_t physical_drive_number,
                                                     const DeviceIdentity& expected,
                                                     std::uint64_t max_request_bytes,
                                                     bool sector_aligned);
// Re-queries and verifies the identity, checks the range, then reads exactly buffer.size()
// bytes at the offset; where the drive counts its media, the read counts only when the count is
// still the one at open after it.
Result<IdentityMatch, SourceError> read_device_at(DeviceSource& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer);
// Tells the drive which range is read next. Nothing reaches the caller, so nothing is checked:
// the read that follows checks the identity and the range as always.
void read_ahead_device(const DeviceSource& source, std::uint64_t offset, std::uint64_t length);
Result<IdentityMatch, SourceError> verify_device_identity(const DeviceIdentity& expected,
                                                          const DeviceIdentity& actual);

struct ReadRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
};
Result<ReadRange, SourceError> validate_read_range(std::uint64_t max_request_bytes,
                                                   bool sector_aligned, std::uint64_t capacity,
                                                   std::uint32_t logical_sector_size,
                                                   std::uint64_t offset, std::uint64_t length);
// One positioned read; returns the count.
Result<std::uint64_t, SourceError> read_raw_at(OsInterface& os, RawHandle handle,
                                               std::uint64_t offset,
                                               std::span<std::uint8_t> buffer);
std::optional<std::string> lowercase_optional_id(const std::optional<std::string>& text);

} // namespace kestrel::core
