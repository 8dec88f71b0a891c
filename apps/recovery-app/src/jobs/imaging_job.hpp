// The imaging worker's job: a read-only image of an external drive, resumable, with a manifest.
#pragma once

#include "kestrel/core/device.hpp"
#include "kestrel/core/image_files.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrel::app {

struct ImagingOutcome {
    std::filesystem::path image_path;
    std::filesystem::path manifest_path;
    std::string sha256;
    std::uint64_t source_capacity = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t resumed_from = 0;
    std::uint64_t read_error_count = 0;

    bool operator==(const ImagingOutcome&) const = default;
};

// The same-disk guard with this program's wording; the recovery start applies it to the recovery
// folder too.
Result<void, std::string> check_destination_disk(core::OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path);

// `progress` is the worker's imaging progress callback (it sends progress and reads the cancel
// flag); cancellation ends with exactly "operation cancelled". A finished run leaves its
// checkpoint beside the image and manifest: remove_finished_checkpoint removes it once the
// finished message has gone out.
// The image's folder is held for the whole run; `held_folder`, when given, keeps it beyond, for
// remove_finished_checkpoint.
Result<ImagingOutcome, std::string>
run_imaging_job(core::OsInterface& os, const core::ExternalDrive& source,
                const std::filesystem::path& output_path, const core::ProgressCallback& progress,
                std::shared_ptr<core::platform::Directory>* held_folder = nullptr);

// Until then the checkpoint lets a run that was killed in between report the finished image
// without reading the drive again. In the folder the run held.
Result<void, std::string> remove_finished_checkpoint(core::platform::Directory& folder,
                                                     const std::filesystem::path& output_path);

} // namespace kestrel::app
