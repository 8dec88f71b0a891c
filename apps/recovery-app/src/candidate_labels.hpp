// The Korean labels that stand for a candidate's fields wherever the desktop program shows them.
#pragma once

#include "kestrel/core/records.hpp"

#include <optional>
#include <string_view>

namespace kestrel::app {

std::string_view file_system_label(core::FileSystemKind kind);
std::string_view recoverability_label(core::Recoverability recoverability);
std::string_view confidence_label(core::Confidence confidence);
// "판별 안 됨" when no kind was detected.
std::string_view detected_kind_label(std::optional<core::DetectedKind> kind);

} // namespace kestrel::app
