// The "image" command: destination checks, the checkpoint file and the imaging run.
#pragma once

#include "driver.hpp"
#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/imaging.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::cli {

// The command bodies over a given operating-system layer.
Outcome run_image_physical_drive_on(core::OsInterface& os, const command::ImagePhysicalDrive& cmd,
                                    Console console);
Outcome run_image_volume_on(core::OsInterface& os, const command::ImageVolume& cmd,
                            Console console);

Outcome check_destination_disk(core::OsInterface& os, std::uint32_t source_drive,
                               const std::filesystem::path& output);
Result<std::uint64_t, std::string> volume_free_space(core::OsInterface& os,
                                                     const std::filesystem::path& folder);
Result<std::filesystem::path, std::string> checkpoint_path_for(const std::filesystem::path& output);
Result<std::optional<core::ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing);
Result<void, core::RecoveryError>
write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                      const core::ImageCheckpoint& checkpoint);
Outcome remove_checkpoint_file(const std::filesystem::path& checkpoint_path);
core::ProgressCallback print_progress(Console console);

// The checkpoint file's text: two-space pretty JSON, no line feed at the end.
std::string checkpoint_file_text(const core::ImageCheckpoint& checkpoint);

} // namespace kestrel::cli
