// Reading a candidate's bytes back out of the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

namespace kestrel::core {

// Creates the output new (never truncates); returns the bytes written. A copy that fails
// removes the output it created.
Result<std::uint64_t, RecoveryError> recover_candidate(ImageFileSource& source,
                                                       const RecoveryCandidate& candidate,
                                                       const std::filesystem::path& output);
Result<std::vector<std::uint8_t>, RecoveryError>
read_candidate_preview(ImageFileSource& source, const RecoveryCandidate& candidate,
                       std::uint64_t max_bytes);

} // namespace kestrel::core
