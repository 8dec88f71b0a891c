#include "device/device_text.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrel::core::detail {

Result<char, SourceError> upper_drive_letter(char letter) {
    const char upper =
        (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (upper < 'A' || upper > 'Z') {
        return err(
            SourceError::io("drive letter must be ASCII alphabetic", IoErrorKind::InvalidInput));
    }
    return upper;
}

Result<void, SourceError> refuse_system_disk(SystemDiskStatus status) {
    switch (status) {
    case SystemDiskStatus::ConfirmedSystem:
        return err(SourceError::system_disk_blocked());
    case SystemDiskStatus::Unknown:
        return err(SourceError::system_disk_unknown());
    case SystemDiskStatus::ConfirmedNonSystem:
        break;
    }
    return Ok{};
}

} // namespace kestrel::core::detail
