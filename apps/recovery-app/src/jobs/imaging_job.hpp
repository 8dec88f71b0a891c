// The imaging worker's job: a read-only image of an external drive, resumable, with a manifest.
#pragma once

#include "kestrel/core/device.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/os.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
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

// `progress` is the worker's imaging progress callback (it sends progress and reads the cancel
// flag); cancellation ends with exactly "operation cancelled".
Result<ImagingOutcome, std::string> run_imaging_job(core::OsInterface& os,
                                                    const core::ExternalDrive& source,
                                                    const std::filesystem::path& output_path,
                                                    const core::ProgressCallback& progress);

} // namespace kestrel::app
