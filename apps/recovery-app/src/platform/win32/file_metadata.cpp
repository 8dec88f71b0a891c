/*
 * Reads a path's length, whether it is a regular file and its last-write time by opening a handle
 * with no access rights and querying it. from_ticks turns the FILETIME into Unix seconds plus
 * nanoseconds.
 */
#include "platform/file_metadata.hpp"

#include <windows.h>

namespace kestrel::app {

namespace {

// FILETIME counts 100-nanosecond ticks from 1601-01-01; 11,644,473,600 seconds lie before 1970.
FileTime from_ticks(std::uint64_t ticks) {
    constexpr std::uint64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t seconds_before_1970 = 11'644'473'600;
    FileTime out;
    // Worked example: 116444736000000005 ticks give 11644473600 whole seconds, which becomes 0
    // after the shift, and a remainder of 5 ticks, which becomes 500 nanoseconds.
    out.seconds = static_cast<std::int64_t>(ticks / ticks_per_second) - seconds_before_1970;
    out.nanoseconds = static_cast<std::uint32_t>((ticks % ticks_per_second) * 100);
    return out;
}

} // namespace

Result<FileMetadata, core::IoError> file_metadata(const std::filesystem::path& path) {
    // Opened without access rights, so links are followed and folders open too.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(core::IoError::from_os(core::last_os_error()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    // The error code is taken before CloseHandle, which could replace the thread's last error.
    const core::OsErrorCode code = ok ? 0 : core::last_os_error();
    CloseHandle(h);
    if (!ok) {
        return err(core::IoError::from_os(code));
    }
    FileMetadata out;
    constexpr DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    // Anything that is neither a directory nor a device counts as regular.
    out.regular_file = (info.dwFileAttributes & not_regular) == 0;
    // Example: high 1 and low 0 give 4294967296 bytes.
    out.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.last_write =
        from_ticks((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime);
    return out;
}

} // namespace kestrel::app
