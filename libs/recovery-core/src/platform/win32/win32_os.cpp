/*
 * Implements OsInterface with direct Windows API calls, and make_native_os hands out one such
 * object. Paths arrive as UTF-16 views and become wide strings, raw handles are cast to HANDLE,
 * and every failure is returned as the thread's last error code, read straight after the failing
 * call. Text outputs are filled through temporary wchar_t buffers and then copied into the
 * caller's spans. The drive-number lookups resolve a path or an open file to a volume GUID path,
 * open that volume without data access and ask it for its storage device number.
 */
#ifdef _WIN32
// The operating-system layer over the real Windows calls.
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/storage_structures.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h> // not in <windows.h> with WIN32_LEAN_AND_MEAN

namespace kestrel::core {

// Asked on the open drive handle: its output is the count the core compares after every read.
static_assert(win::ioctl_storage_check_verify2 == IOCTL_STORAGE_CHECK_VERIFY2);

namespace {

// The UTF-16 units as the wide strings Windows takes (same width on Windows).
std::wstring wide(std::u16string_view units) {
    // Each char16_t unit is copied unchanged into a wchar_t, so surrogate pairs pass through as
    // they are.
    return std::wstring(units.begin(), units.end());
}

HANDLE native(RawHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Must run before any other API call, which could replace the thread's last error.
Unexpected<OsErrorCode> last_error() {
    return err(static_cast<OsErrorCode>(GetLastError()));
}

DWORD clamp_units(std::size_t n) {
    // Windows takes DWORD lengths; a larger span is reported as DWORD max rather than a truncated
    // value that could wrap to a small number.
    return static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max()));
}

class Win32Os final : public OsInterface {
  public:
    Result<std::uint32_t, OsErrorCode> get_logical_drives() override {
        const DWORD mask = GetLogicalDrives();
        if (mask == 0) {
            return last_error();
        }
        return static_cast<std::uint32_t>(mask);
    }

    Result<void, OsErrorCode>
    get_volume_information(std::u16string_view root_path, std::span<char16_t> volume_name,
                           std::span<char16_t> file_system_name) override {
        const std::wstring root = wide(root_path);
        // One unit larger than the caller's span, with only the span's size passed on, so the last
        // unit always stays NUL.
        std::vector<wchar_t> name(volume_name.size() + 1, L'\0');
        std::vector<wchar_t> fs(file_system_name.size() + 1, L'\0');
        if (!GetVolumeInformationW(root.c_str(), name.data(), clamp_units(volume_name.size()),
                                   nullptr, nullptr, nullptr, fs.data(),
                                   clamp_units(file_system_name.size()))) {
            return last_error();
        }
        // Exactly the span's length is copied back; the caller finds the end of the name at its
        // first NUL.
        std::copy_n(name.begin(), volume_name.size(), volume_name.begin());
        std::copy_n(fs.begin(), file_system_name.size(), file_system_name.begin());
        return Ok{};
    }

    Result<std::uint32_t, OsErrorCode>
    get_system_windows_directory(std::span<char16_t> buffer) override {
        std::vector<wchar_t> units(buffer.size(), L'\0');
        // If the buffer is too small, the count is the size needed rather than the units written,
        // and it is passed on unchanged.
        const UINT count = GetSystemWindowsDirectoryW(units.data(), clamp_units(units.size()));
        if (count == 0) {
            return last_error();
        }
        std::copy(units.begin(), units.end(), buffer.begin());
        return static_cast<std::uint32_t>(count);
    }

    Result<RawHandle, OsErrorCode>
    create_file(std::u16string_view path, std::uint32_t desired_access, std::uint32_t share_mode,
                std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) override {
        // Never with write access, whatever the caller asks.
        if (desired_access != 0 && desired_access != win::generic_read) {
            // Zero access is still allowed: it opens a handle that can only be queried, as
            // device_io_control does on drives.
            return err(static_cast<OsErrorCode>(ERROR_ACCESS_DENIED));
        }
        const std::wstring name = wide(path);
        const HANDLE handle = CreateFileW(name.c_str(), desired_access, share_mode, nullptr,
                                          creation_disposition, flags_and_attributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return last_error();
        }
        return reinterpret_cast<RawHandle>(handle);
    }

    Result<std::uint32_t, OsErrorCode> device_io_control(RawHandle handle,
                                                         std::uint32_t control_code,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<std::uint8_t> output) override {
        DWORD returned = 0;
        // DeviceIoControl takes a non-const input pointer but does not write through it.
        void* in = input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data());
        // Empty spans are passed as null pointers with a zero length; returned is the number of
        // output bytes actually filled.
        if (!DeviceIoControl(native(handle), control_code, in, clamp_units(input.size()),
                             output.empty() ? nullptr : output.data(), clamp_units(output.size()),
                             &returned, nullptr)) {
            return last_error();
        }
        return static_cast<std::uint32_t>(returned);
    }

    Result<void, OsErrorCode> set_file_pointer_ex(RawHandle handle, std::int64_t distance,
                                                  std::uint32_t move_method) override {
        LARGE_INTEGER to{};
        to.QuadPart = distance;
        // The new position is not read back; callers needing it track offsets themselves.
        if (!SetFilePointerEx(native(handle), to, nullptr, move_method)) {
            return last_error();
        }
        return Ok{};
    }

    Result<std::uint32_t, OsErrorCode> read_file(RawHandle handle,
                                                 std::span<std::uint8_t> buffer) override {
        // A read longer than a DWORD can express is refused instead of being cut short without
        // notice.
        if (buffer.size() > std::numeric_limits<DWORD>::max()) {
            return err(static_cast<OsErrorCode>(ERROR_INVALID_PARAMETER));
        }
        DWORD read = 0;
        if (!ReadFile(native(handle), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                      nullptr)) {
            return last_error();
        }
        return static_cast<std::uint32_t>(read);
    }

    // Any failure of CloseHandle is ignored, because the interface gives close no result.
    void close_handle(RawHandle handle) override { CloseHandle(native(handle)); }

    // The handle is synchronous (no overlapped reads); the cache manager's read-ahead already
    // follows reads that go forward in order.
    void read_ahead(RawHandle, std::uint64_t, std::uint64_t) override {}

    Result<void, OsErrorCode> get_volume_path_name(std::u16string_view path,
                                                   std::span<char16_t> root) override {
        const std::wstring name = wide(path);
        std::vector<wchar_t> units(root.size(), L'\0');
        // The root, such as a drive letter with a backslash or a mounted folder, is copied into
        // the caller's span.
        if (!GetVolumePathNameW(name.c_str(), units.data(), clamp_units(units.size()))) {
            return last_error();
        }
        std::copy(units.begin(), units.end(), root.begin());
        return Ok{};
    }

    Result<DiskFreeSpace, OsErrorCode> get_disk_free_space(std::u16string_view root) override {
        const std::wstring name = wide(root);
        DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
        if (!GetDiskFreeSpaceW(name.c_str(), &sectors_per_cluster, &bytes_per_sector,
                               &free_clusters, &clusters)) {
            return last_error();
        }
        return DiskFreeSpace{sectors_per_cluster, bytes_per_sector, free_clusters, clusters};
    }

    Result<std::uint32_t, OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) override {
        // The volume's GUID path names volumes mounted without a letter as well.
        const std::wstring name = wide(path);
        std::array<wchar_t, MAX_PATH + 1> mount{};
        // First the mount point holding the path, then the volume GUID name for that mount point,
        // which works whether or not the volume has a letter.
        if (!GetVolumePathNameW(name.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) {
            return last_error();
        }
        std::array<wchar_t, MAX_PATH + 1> volume{};
        if (!GetVolumeNameForVolumeMountPointW(mount.data(), volume.data(),
                                               static_cast<DWORD>(volume.size()))) {
            return last_error();
        }
        return device_number_of_volume(volume.data());
    }

    Result<std::uint32_t, OsErrorCode> physical_drive_number_of_file(RawHandle file) override {
        // "\\?\Volume{...}\folder...": the volume that holds the open file wherever it is now.
        std::wstring path(32768, L'\0');
        // Large enough for the longest path Windows allows. When the buffer is too small, the API
        // returns the size it needs, which is at least the buffer's size, and the check below
        // refuses it.
        const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(file), path.data(),
                                                  static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
        if (n == 0) {
            return last_error();
        }
        if (n >= path.size()) {
            return err(static_cast<OsErrorCode>(ERROR_INSUFFICIENT_BUFFER));
        }
        path.resize(n);
        // The search starts after the four-unit "\\?\" prefix, so end is the backslash that closes
        // "Volume{...}"; the prefix is kept along with that backslash.
        const std::size_t end = path.find(L'\\', 4);
        if (path.rfind(L"\\\\?\\Volume{", 0) != 0 || end == std::wstring::npos) {
            return err(static_cast<OsErrorCode>(ERROR_INVALID_DATA));
        }
        return device_number_of_volume(path.substr(0, end + 1));
    }

  private:
    // The storage device number of a volume named by its GUID path.
    static Result<std::uint32_t, OsErrorCode> device_number_of_volume(std::wstring device) {
        if (!device.empty() && device.back() == L'\\') {
            // Opening "\\?\Volume{...}" without the trailing backslash opens the volume device,
            // which accepts the storage control code.
            device.pop_back(); // the device itself, not its root folder
        }
        // Zero access with both share modes opens the volume even while other processes are
        // reading from or writing to it.
        const HANDLE handle = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return last_error();
        }
        // Laid out as STORAGE_DEVICE_NUMBER: three 32-bit fields, with the device number at offset
        // 4.
        std::array<std::uint8_t, 12> number{};
        DWORD returned = 0;
        const BOOL ok =
            DeviceIoControl(handle, win::ioctl_storage_get_device_number, nullptr, 0, number.data(),
                            static_cast<DWORD>(number.size()), &returned, nullptr);
        // Read before CloseHandle, which could overwrite the error code of the failed control
        // call.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (!ok) {
            return err(static_cast<OsErrorCode>(code));
        }
        if (returned < number.size()) {
            return err(static_cast<OsErrorCode>(ERROR_INVALID_DATA));
        }
        const std::uint32_t value = le32(number, 4);
        // A volume that reports this value gets an error rather than a number that would look
        // valid.
        if (value == device_number_unavailable) {
            return err(static_cast<OsErrorCode>(ERROR_INVALID_DATA));
        }
        return value;
    }
};

} // namespace

std::unique_ptr<OsInterface> make_native_os() {
    return std::make_unique<Win32Os>();
}

} // namespace kestrel::core
#endif
