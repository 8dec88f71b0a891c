// The documents of "scan" and "recover-all", keys in declared order.
#pragma once

#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

struct BatchRecoveryItem {
    std::string candidate_id;
    std::string candidate_name;
    std::optional<std::string> output;
    std::uint64_t bytes_written = 0;
    std::optional<std::string> error;
};

struct BatchRecoverySummary {
    std::string image;
    std::string output_directory;
    std::optional<std::string> name_prefix;
    std::uint64_t selected_count = 0;
    std::uint64_t recovered_count = 0;
    std::uint64_t failed_count = 0;
    std::vector<BatchRecoveryItem> items;
};

// Each document is written as it is laid out, pretty and ending in one line feed, so its size
// never has to fit in memory twice.
void write_scan_report(std::ostream& out, const std::string& image, std::uint64_t capacity_bytes,
                       const core::PartitionTable& table,
                       const std::vector<core::FileSystemScan>& scans);
void write_batch_recovery_summary(std::ostream& out, const BatchRecoverySummary& summary);

} // namespace kestrel::cli
