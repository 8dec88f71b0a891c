// JSON forms of the core records. ordered_json keeps declared order (command line, checkpoint,
// manifest); json keeps keys sorted (the desktop program's value tree).
#pragma once

#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"

#include <initializer_list>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::core {

nlohmann::ordered_json serialize_file_system_kind(FileSystemKind kind);
nlohmann::ordered_json serialize_detected_kind(DetectedKind kind);
nlohmann::ordered_json serialize_confidence(Confidence confidence);
nlohmann::ordered_json serialize_recoverability(Recoverability recoverability);
nlohmann::ordered_json serialize_boot_validation(const BootValidation& v);
nlohmann::ordered_json serialize_candidate(const RecoveryCandidate& c);
nlohmann::ordered_json serialize_file_system_scan(const FileSystemScan& s);
nlohmann::ordered_json serialize_file_system_scans(const std::vector<FileSystemScan>& scans);

// The partition table as the command line prints it.
nlohmann::ordered_json serialize_partition_scheme(PartitionScheme scheme);
nlohmann::ordered_json serialize_partition_entry(const PartitionEntry& e);
nlohmann::ordered_json serialize_partition_table(const PartitionTable& t);

// The sorted-key value tree.
nlohmann::json sorted_file_system_scans(const std::vector<FileSystemScan>& scans);

// The two-space pretty layout shared by every document the programs print or store.
// Invalid UTF-8 inside strings is replaced by U+FFFD; never throws.
std::string pretty_json(const nlohmann::ordered_json& document);
std::string pretty_json(const nlohmann::json& document);
std::string compact_json(const nlohmann::json& document);

// The same layout written piece by piece, so a large document never exists whole: `value`, the
// scans or the table as they appear `depth` levels inside a pretty document.
void write_pretty_json(std::ostream& out, const nlohmann::ordered_json& value, int depth);
// Members of an object `depth` levels in, each followed by a comma: the members before one that
// is streamed.
using JsonMember = std::pair<std::string_view, nlohmann::ordered_json>;
void write_pretty_members(std::ostream& out, std::initializer_list<JsonMember> members, int depth);
void write_file_system_scans(std::ostream& out, const std::vector<FileSystemScan>& scans,
                             int depth);
void write_partition_table(std::ostream& out, const PartitionTable& t, int depth);

} // namespace kestrel::core
