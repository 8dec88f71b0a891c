// The "image" command: destination checks, the checkpoint file and the imaging run.
#pragma once

#include "driver.hpp"
#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/image_files.hpp"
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

// The shared destination checks with this program's wording.
core::DestinationTexts destination_texts();
core::ProgressCallback print_progress(Console console);

using core::check_destination_disk;
using core::checkpoint_file_text;
using core::checkpoint_path_for;
using core::load_image_checkpoint;
using core::remove_checkpoint_file;
using core::volume_free_space;
using core::write_checkpoint_file;

} // namespace kestrel::cli
