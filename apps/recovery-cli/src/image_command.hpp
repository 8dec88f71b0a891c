// The "image" command: destination checks, the checkpoint file and the imaging run.
#pragma once

#include "driver.hpp"
#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/imaging.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::cli {

// A drive opened for imaging whose handle is not yet bound to a source; dropping it closes the
// handle.
class OpenedDrive {
  public:
    virtual ~OpenedDrive() = default;
    // open_device_source with the largest request of 1 MiB and sector-aligned reads.
    virtual Result<std::unique_ptr<core::ImagingReader>, std::string>
    bind(const core::DeviceIdentity& expected) = 0;
};

// The drive and volume services the command calls, so that tests can script them.
struct ImageDriveOps {
    // Physical drive number of the disk behind a drive letter.
    std::function<Result<std::uint32_t, std::string>(char)> disk_of_letter;
    // Disk of a path without a drive letter in front; none when it cannot be told.
    std::function<Result<std::optional<std::uint32_t>, std::string>(const std::filesystem::path&)>
        disk_of_path;
    std::function<Result<core::DeviceIdentity, std::string>(std::uint32_t)> probe_physical_drive;
    std::function<Result<core::DeviceIdentity, std::string>(char)> probe_drive_letter;
    std::function<Result<std::unique_ptr<OpenedDrive>, std::string>(const core::DeviceIdentity&)>
        open_physical_drive_for_imaging;
    std::function<Result<std::unique_ptr<OpenedDrive>, std::string>(char,
                                                                    const core::DeviceIdentity&)>
        open_volume_for_imaging;
    std::function<Result<std::uint64_t, std::string>(const std::filesystem::path&)> free_space;
};

// The services of the machine the program runs on.
ImageDriveOps system_image_drive_ops();

Outcome image_physical_drive(const command::ImagePhysicalDrive& cmd, const ImageDriveOps& ops,
                             Console console);
Outcome image_volume(const command::ImageVolume& cmd, const ImageDriveOps& ops, Console console);

Outcome check_destination_disk(std::uint32_t source_drive, const std::filesystem::path& output,
                               const ImageDriveOps& ops);
Result<std::uint64_t, std::string> volume_free_space(const std::filesystem::path& folder);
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
