// The scan worker's job: an image file scanned read-only with the core.
#pragma once

#include "kestrel/core/identity.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::app {

// File-backed identity of an image: 512-byte sectors, "file:{path}:{length}".
Result<core::DeviceIdentity, std::string> image_file_identity(const std::filesystem::path& image);

struct ScanOutput {
    std::vector<core::FileSystemScan> scans;
    std::uint64_t capacity = 0;
};

Result<ScanOutput, std::string> run_scan_job(std::filesystem::path image);

} // namespace kestrel::app
