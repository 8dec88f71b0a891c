// The files beside an imaging run that both programs handle alike: the checks on the destination
// before a drive is opened, the checkpoint file and the free space of the destination volume.
// Refusals whose wording belongs to a program take their texts from the caller.
#pragma once

#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::core {

// The wording of the destination refusals; `unresolved` and the kind texts are followed by the
// reason or the path.
struct DestinationTexts {
    std::string same_disk;
    std::string unresolved;
    std::string output_is_folder;
    std::string output_not_file;
    std::string checkpoint_not_file;
};

// Refuses a destination on the source's physical disk, and one whose disk cannot be established.
// Every link is followed, a dangling one to where a file would be created; only a network path
// is passed without being examined.
Result<void, std::string> check_destination_disk(OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path,
                                                 const DestinationTexts& texts);

// The image and its checkpoint must each be a plain file or not exist.
Result<void, std::string> check_image_output_files(const std::filesystem::path& output,
                                                   const DestinationTexts& texts);

struct VolumeSpace {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_per_cluster = 0;
};
// Of the volume that holds `folder`; the error is the system's text.
Result<VolumeSpace, std::string> volume_free_space(OsInterface& os,
                                                   const std::filesystem::path& folder);

// The image's name with `suffix` appended, in the image's folder; absent without a file name.
std::optional<std::filesystem::path> image_sibling_path(const std::filesystem::path& image,
                                                        std::string_view suffix);
// "<image>.partial.json", or "image output filename is missing".
Result<std::filesystem::path, std::string> checkpoint_path_for(const std::filesystem::path& output);

// None for a new image (no checkpoint and an empty or missing image); `existing` is the image's
// current length.
Result<std::optional<ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing);

// The checkpoint file's text: two-space pretty JSON, no line feed at the end.
std::string checkpoint_file_text(const ImageCheckpoint& checkpoint);
// The checkpoint sink of both programs: replaces the file atomically and durably, so that a crash
// leaves the previous checkpoint or the new one, and a link there is replaced, not followed.
Result<void, RecoveryError> write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                                                  const ImageCheckpoint& checkpoint);
// write_checkpoint_file bound to the checkpoint path, for create_image. Its first store, made
// once the run has proved the partial image, first removes the temporary checkpoint files that a
// killed run left beside the checkpoint.
CheckpointSink checkpoint_file_sink(std::filesystem::path checkpoint_path);
// A file that is not there counts as removed.
Result<void, std::string> remove_checkpoint_file(const std::filesystem::path& checkpoint_path);

// The length of the file at `path`, 0 when nothing is there.
Result<std::uint64_t, std::string> existing_image_length(const std::filesystem::path& path);

// The text of a std::filesystem failure in the " (os error N)" form of every other OS error.
std::string filesystem_error_text(const std::error_code& ec);

} // namespace kestrel::core
