// The narrow operating-system interface the device code talks to. It mirrors the few Windows
// calls the drive code needs and returns Windows-shaped data: raw control-request output and
// native error codes. Implementations: win32 (the real calls), linux (sysfs and block devices),
// and a simulated one in the tests.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel::core {

// An opaque handle token; its meaning belongs to the implementation that issued it.
using RawHandle = std::uintptr_t;

namespace win {
// Access masks, share modes, dispositions and move methods with their Windows values.
inline constexpr std::uint32_t generic_read = 0x80000000U;
inline constexpr std::uint32_t file_share_read = 0x1U;
inline constexpr std::uint32_t file_share_write = 0x2U;
inline constexpr std::uint32_t open_existing = 3U;
inline constexpr std::uint32_t file_begin = 0U;

// Storage control codes.
inline constexpr std::uint32_t ioctl_disk_get_length_info = 0x7405CU;
inline constexpr std::uint32_t ioctl_disk_get_drive_geometry = 0x70000U;
inline constexpr std::uint32_t ioctl_storage_query_property = 0x2D1400U;
inline constexpr std::uint32_t ioctl_storage_get_device_number = 0x2D1080U;
// Output: the drive's media change count (a ULONG), raised by every new medium.
inline constexpr std::uint32_t ioctl_storage_check_verify2 = 0x2D0800U;

// Property ids of the storage property query.
inline constexpr std::uint32_t storage_device_property = 0U;
inline constexpr std::uint32_t storage_access_alignment_property = 6U;
} // namespace win

// Free space of a volume, as GetDiskFreeSpaceW reports it.
struct DiskFreeSpace {
    std::uint64_t sectors_per_cluster = 0;
    std::uint64_t bytes_per_sector = 0;
    std::uint64_t free_clusters = 0;
    std::uint64_t total_clusters = 0;
};

class OsInterface {
  public:
    OsInterface() = default;
    OsInterface(const OsInterface&) = delete;
    OsInterface& operator=(const OsInterface&) = delete;
    virtual ~OsInterface() = default;

    // GetLogicalDrives: bit i set for drive letter A + i.
    virtual Result<std::uint32_t, OsErrorCode> get_logical_drives() = 0;
    // GetVolumeInformationW on a root path such as u"E:\\": label and file-system name into
    // the two buffers (zero-terminated when they fit).
    virtual Result<void, OsErrorCode>
    get_volume_information(std::u16string_view root_path, std::span<char16_t> volume_name,
                           std::span<char16_t> file_system_name) = 0;
    // GetSystemWindowsDirectoryW: the count of units written without the terminator; a count
    // not below the buffer size means the buffer was too small.
    virtual Result<std::uint32_t, OsErrorCode>
    get_system_windows_directory(std::span<char16_t> buffer) = 0;
    // CreateFileW with no security attributes and no template.
    virtual Result<RawHandle, OsErrorCode>
    create_file(std::u16string_view path, std::uint32_t desired_access, std::uint32_t share_mode,
                std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) = 0;
    // DeviceIoControl, synchronous: the number of output bytes returned.
    virtual Result<std::uint32_t, OsErrorCode>
    device_io_control(RawHandle handle, std::uint32_t control_code,
                      std::span<const std::uint8_t> input, std::span<std::uint8_t> output) = 0;
    // SetFilePointerEx.
    virtual Result<void, OsErrorCode> set_file_pointer_ex(RawHandle handle, std::int64_t distance,
                                                          std::uint32_t move_method) = 0;
    // ReadFile, synchronous: the number of bytes read.
    virtual Result<std::uint32_t, OsErrorCode> read_file(RawHandle handle,
                                                         std::span<std::uint8_t> buffer) = 0;
    // CloseHandle.
    virtual void close_handle(RawHandle handle) = 0;
    // A hint that the range is read next, so the drive can fetch it while the caller works on what
    // it read before; nothing is read into the caller and nothing fails. No Windows call of its
    // own: Windows follows sequential reads on the handle with its cache's read-ahead.
    virtual void read_ahead(RawHandle handle, std::uint64_t offset, std::uint64_t length) = 0;

    // GetVolumePathNameW: the root of the volume that holds the path, zero-terminated.
    virtual Result<void, OsErrorCode> get_volume_path_name(std::u16string_view path,
                                                           std::span<char16_t> root) = 0;
    // GetDiskFreeSpaceW on a volume root.
    virtual Result<DiskFreeSpace, OsErrorCode> get_disk_free_space(std::u16string_view root) = 0;
    // The physical drive number of the disk that holds the file system of an existing path
    // (or of its nearest existing folder); for paths that carry no drive letter.
    virtual Result<std::uint32_t, OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) = 0;
    // The same for the file system of an open file or folder (Linux: a descriptor; Windows: a
    // handle), wherever it has been moved to since it was opened.
    virtual Result<std::uint32_t, OsErrorCode> physical_drive_number_of_file(RawHandle file) = 0;
};

// Paths and texts at the interface are UTF-16 units: UTF-8 in (invalid sequences become U+FFFD),
// UTF-8 out (unpaired surrogates become U+FFFD).
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view units);

// The platform's real layer (win32 on Windows, sysfs and /dev on Linux).
std::unique_ptr<OsInterface> make_native_os();

// A handle with one owner: closed exactly once through the interface that issued it, when
// dropped or by close(). The interface must outlive it.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    OwnedHandle(OsInterface& os, RawHandle handle) : os_(&os), handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept
        : os_(std::exchange(other.os_, nullptr)), handle_(other.handle_) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            close();
            os_ = std::exchange(other.os_, nullptr);
            handle_ = other.handle_;
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }

    bool is_open() const { return os_ != nullptr; }
    RawHandle raw() const { return handle_; }
    // The interface the handle belongs to; only valid while open.
    OsInterface& os() const { return *os_; }
    void close() {
        if (os_ != nullptr) {
            std::exchange(os_, nullptr)->close_handle(handle_);
        }
    }

  private:
    OsInterface* os_ = nullptr;
    RawHandle handle_ = 0;
};

} // namespace kestrel::core
