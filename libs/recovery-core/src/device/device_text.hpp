// Small text rules of the device code.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/result.hpp"

#include <string_view>

namespace kestrel::core::detail {

// Unicode white-space (the White_Space property) trimmed from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

// An ASCII letter upper-cased, or the "drive letter must be ASCII alphabetic" error.
Result<char, SourceError> upper_drive_letter(char letter);

// The system disk and the unknown state are refused alike.
Result<void, SourceError> refuse_system_disk(SystemDiskStatus status);

} // namespace kestrel::core::detail
