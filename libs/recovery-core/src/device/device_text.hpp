// Small text rules of the device code.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/result.hpp"
#include "kestrel/core/text.hpp"

#include <string_view>

namespace kestrel::core::detail {

using core::trim_white_space;

// An ASCII letter upper-cased, or the "drive letter must be ASCII alphabetic" error.
Result<char, SourceError> upper_drive_letter(char letter);

// The system disk and the unknown state are refused alike.
Result<void, SourceError> refuse_system_disk(SystemDiskStatus status);

} // namespace kestrel::core::detail
