// The commands that work on an image file: scan, recover, recover-all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"

namespace kestrel::cli {

struct ScannedImage {
    core::ImageFileSource source;
    std::string image; // the path as typed, as text
    std::uint64_t capacity_bytes = 0;
    core::PartitionTable partition_table;
    std::vector<core::FileSystemScan> scans;
};

Result<ScannedImage, std::string> scan_image(const std::filesystem::path& image,
                                             std::uint32_t sector_size);

const core::RecoveryCandidate* find_candidate(const std::vector<core::FileSystemScan>& scans,
                                              std::string_view id);

// Refuses an output that is the image itself, through whatever path.
Outcome check_output_path(const std::filesystem::path& image, const std::filesystem::path& output);

// Copies, in scan and candidate order; a prefix must already be lower-cased.
std::vector<core::RecoveryCandidate>
select_candidates(const std::vector<core::FileSystemScan>& scans,
                  const std::optional<std::string>& lower_prefix);

// The parts of the commands after the scan, so tests can hand them scans of their own.
Outcome recover_scanned(ScannedImage& scanned, const command::Recover& cmd, Console console);
Outcome recover_all_scanned(ScannedImage& scanned, const command::RecoverAll& cmd,
                            const std::filesystem::path& canonical_folder, Console console);

} // namespace kestrel::cli
