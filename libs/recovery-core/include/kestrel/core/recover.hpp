// Reading a candidate's bytes back out of the image.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace kestrel::core {

// Asked before each piece of a copy and before the file is named; true stops the copy with
// "operation cancelled".
using CancelCheck = std::function<bool()>;

// Copies into a new file of `folder` that takes `name` only once it is complete, and returns the
// bytes written. Nothing is ever replaced: a taken name fails with "destination already exists"
// (found when the copy is done). A copy that fails or is cancelled leaves nothing behind. The
// file is held open from its first byte until it has its name, and only ever appended to. It is
// named only while it is exactly as long as what was copied and its temporary name leads to it,
// and once named the name must lead to it at that length; a file that another process cut,
// extended, moved or replaced (a file of its own renamed over a name, or the name removed and a
// new file written under it) until then fails with "I/O error: the recovered file was changed by
// another process while it was written", and only names still leading to the file written are
// removed. Not caught: a write that keeps the length, anything done after that last look, and on
// Linux what another process does in the instant between a look and the call that follows it
// (platform::NewFile::publish). On Windows no other program can touch the file while it is held.
Result<std::uint64_t, RecoveryError> recover_candidate(ImageFileSource& source,
                                                       const RecoveryCandidate& candidate,
                                                       platform::Directory& folder,
                                                       const std::filesystem::path& name,
                                                       const CancelCheck& cancelled = {});
struct RecoveredName {
    std::filesystem::path name;
    std::uint64_t bytes_written = 0;
};
// The same under the first name of the naming rule (choose_output_name) that is free once the
// copy is complete: each is tried by naming the finished file, so no name is looked up first and
// one taken meanwhile is passed over. None when every name is taken; nothing is left behind then.
Result<std::optional<RecoveredName>, RecoveryError>
recover_candidate_named(ImageFileSource& source, const RecoveryCandidate& candidate,
                        platform::Directory& folder, const CancelCheck& cancelled = {});
// The same at a path; a taken path is refused before anything is copied.
Result<std::uint64_t, RecoveryError> recover_candidate(ImageFileSource& source,
                                                       const RecoveryCandidate& candidate,
                                                       const std::filesystem::path& output,
                                                       const CancelCheck& cancelled = {});
Result<std::vector<std::uint8_t>, RecoveryError>
read_candidate_preview(ImageFileSource& source, const RecoveryCandidate& candidate,
                       std::uint64_t max_bytes);

} // namespace kestrel::core
