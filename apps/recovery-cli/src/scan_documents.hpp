// The documents of "scan" and "recover-all", keys in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"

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

nlohmann::ordered_json scan_report(const std::string& image, std::uint64_t capacity_bytes,
                                   const core::PartitionTable& table,
                                   const std::vector<core::FileSystemScan>& scans);
void write_batch_item(nlohmann::ordered_json& items, const BatchRecoveryItem& item);
nlohmann::ordered_json batch_recovery_summary(const BatchRecoverySummary& summary);

// The document text as printed: pretty layout and one line feed.
std::string document_text(const nlohmann::ordered_json& document);

} // namespace kestrel::cli
