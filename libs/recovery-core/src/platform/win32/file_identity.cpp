#ifdef _WIN32
#include "platform/win32/file_identity.hpp"

#include <cstring>
#include <windows.h>

namespace kestrel::core::platform::win32 {

Result<HandleIdentity, IoError> handle_identity(File::Native handle) {
    HandleIdentity out;
    FILE_ID_INFO full{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full)) {
        // A file system without 128-bit ids may answer with a zero one.
        FileIdentity identity{full.VolumeSerialNumber, {}};
        std::memcpy(identity.id.data(), full.FileId.Identifier, identity.id.size());
        if (identity.id != decltype(identity.id){}) {
            out.full = identity;
        }
    } else {
        // The ways a file system says it does not answer; any other failure is the handle's.
        const DWORD code = GetLastError();
        if (code != ERROR_INVALID_PARAMETER && code != ERROR_INVALID_FUNCTION &&
            code != ERROR_NOT_SUPPORTED) {
            return err(IoError::from_os(code));
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return err(IoError::from_os(GetLastError()));
    }
    out.indexed.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    for (std::size_t i = 0; i < 8; ++i) {
        out.indexed.id[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return out;
}

bool same_file(const HandleIdentity& a, const HandleIdentity& b) {
    if (a.full && b.full) {
        return *a.full == *b.full;
    }
    return a.indexed == b.indexed;
}

} // namespace kestrel::core::platform::win32
#endif
