/*
 * Writes the "scan" report and the "recover-all" summary as pretty JSON, piece by piece, straight
 * to a stream. core::write_pretty_members writes the fixed top-level keys, and the core writers
 * write the nested parts one indent level deeper. The braces, the key names in between and the
 * separators are written here by hand, so each piece must leave the stream where the next literal
 * expects to continue. Ordered JSON keeps keys in the order they are inserted, which gives the
 * declared key order.
 */
#include "scan_documents.hpp"

#include "kestrel/core/json.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

namespace kestrel::cli {

namespace {

using Ordered = nlohmann::ordered_json;

// An absent text becomes JSON null rather than a missing key, so every item carries the same five
// keys.
Ordered optional_text(const std::optional<std::string>& text) {
    return text ? Ordered(*text) : Ordered(nullptr);
}

Ordered batch_item(const BatchRecoveryItem& item) {
    Ordered obj = Ordered::object();
    obj["candidate_id"] = item.candidate_id;
    obj["candidate_name"] = item.candidate_name;
    obj["output"] = optional_text(item.output);
    obj["bytes_written"] = item.bytes_written;
    obj["error"] = optional_text(item.error);
    return obj;
}

} // namespace

void write_scan_report(std::ostream& out, const std::string& image, std::uint64_t capacity_bytes,
                       const core::PartitionTable& table,
                       const std::vector<core::FileSystemScan>& scans) {
    out << "{\n";
    // The next literal starts straight with the two-space indent and no comma, so it relies on the
    // members written here ending with their own separator; the expected summaries show a comma
    // after the last of them.
    core::write_pretty_members(
        out, {{"image", Ordered(image)}, {"capacity_bytes", Ordered(capacity_bytes)}}, 0);
    out << "  \"partition_table\": ";
    // Level 1 because the table sits one object deep.
    core::write_partition_table(out, table, 1);
    out << ",\n  \"filesystems\": ";
    core::write_file_system_scans(out, scans, 1);
    out << "\n}\n";
}

void write_batch_recovery_summary(std::ostream& out, const BatchRecoverySummary& summary) {
    out << "{\n";
    core::write_pretty_members(out,
                               {{"image", Ordered(summary.image)},
                                {"output_directory", Ordered(summary.output_directory)},
                                {"name_prefix", optional_text(summary.name_prefix)},
                                {"selected_count", Ordered(summary.selected_count)},
                                {"recovered_count", Ordered(summary.recovered_count)},
                                {"failed_count", Ordered(summary.failed_count)}},
                               0);
    out << "  \"items\": ";
    // An empty list stays on the same line as "[]" instead of an opened and closed bracket pair.
    if (summary.items.empty()) {
        out << "[]";
    } else {
        out << "[\n";
        for (std::size_t i = 0; i < summary.items.size(); ++i) {
            // The separator comes before every item but the first, so no trailing comma is
            // written. Items go at level 2: inside the top object and inside the array.
            out << (i == 0 ? "    " : ",\n    ");
            core::write_pretty_json(out, batch_item(summary.items[i]), 2);
        }
        out << "\n  ]";
    }
    out << "\n}\n";
}

} // namespace kestrel::cli
