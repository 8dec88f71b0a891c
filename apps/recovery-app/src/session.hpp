// Scan session files: a scan's outcome with the user's selection, reopened and re-verified later.
#pragma once

#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kestrel::app {

struct PendingSessionCheck {
    std::filesystem::path session_path;
    std::filesystem::path image_path;
    std::uint64_t scan_capacity = 0;
    std::string scan_sha256;
    std::uint64_t candidate_count = 0;
    std::set<std::string> selected_ids;
    std::string filter_text;
    bool image_time_changed = false;

    bool operator==(const PendingSessionCheck&) const = default;
};

// SHA-256 of the compact JSON of the scans (keys in ascending byte order).
Result<std::string, std::string> scan_fingerprint(const std::vector<core::FileSystemScan>& scans);

} // namespace kestrel::app
