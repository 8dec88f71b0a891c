#include "scan_documents.hpp"

#include "kestrel/core/json.hpp"

namespace kestrel::cli {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json scan_report(const std::string& image, std::uint64_t capacity_bytes,
                                   const core::PartitionTable& table,
                                   const std::vector<core::FileSystemScan>& scans) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["image"] = image;
    doc["capacity_bytes"] = capacity_bytes;
    doc["partition_table"] = core::serialize_partition_table(table);
    doc["filesystems"] = core::serialize_file_system_scans(scans);
    return doc;
}

void write_batch_item(nlohmann::ordered_json& items, const BatchRecoveryItem& item) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["candidate_id"] = item.candidate_id;
    obj["candidate_name"] = item.candidate_name;
    obj["output"] = optional_text(item.output);
    obj["bytes_written"] = item.bytes_written;
    obj["error"] = optional_text(item.error);
    items.push_back(std::move(obj));
}

nlohmann::ordered_json batch_recovery_summary(const BatchRecoverySummary& summary) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["image"] = summary.image;
    doc["output_directory"] = summary.output_directory;
    doc["name_prefix"] = optional_text(summary.name_prefix);
    doc["selected_count"] = summary.selected_count;
    doc["recovered_count"] = summary.recovered_count;
    doc["failed_count"] = summary.failed_count;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const BatchRecoveryItem& item : summary.items) {
        write_batch_item(items, item);
    }
    doc["items"] = std::move(items);
    return doc;
}

std::string document_text(const nlohmann::ordered_json& document) {
    return core::pretty_json(document) + "\n";
}

} // namespace kestrel::cli
