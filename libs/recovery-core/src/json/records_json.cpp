#include "kestrel/core/json.hpp"

#include <optional>
#include <string>

namespace kestrel::core {

namespace {

// One builder per record serves both key orders; only the object type differs.
template <class J, class T> J optional_value(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

template <class J> J text_value(std::string_view text) {
    return J(std::string(text));
}

template <class J> J string_list(const std::vector<std::string>& texts) {
    J out = J::array();
    for (const auto& t : texts) {
        out.push_back(t);
    }
    return out;
}

template <class J> J boot_validation_value(const BootValidation& v) {
    J out = J::object();
    out["main_boot_checksum_valid"] = optional_value<J>(v.main_boot_checksum_valid);
    out["backup_boot_checksum_valid"] = optional_value<J>(v.backup_boot_checksum_valid);
    out["using_backup_boot"] = v.using_backup_boot;
    return out;
}

template <class J> J candidate_value(const RecoveryCandidate& c) {
    J out = J::object();
    out["id"] = c.id;
    out["partition_index"] = c.partition_index;
    out["file_system"] = text_value<J>(file_system_kind_text(c.file_system));
    out["name"] = c.name;
    out["size"] = c.size;
    out["first_cluster"] = c.first_cluster;
    out["data_offset"] = c.data_offset;
    out["cluster_size"] = c.cluster_size;
    out["recoverability"] = text_value<J>(recoverability_text(c.recoverability));
    out["detected_kind"] =
        c.detected_kind ? text_value<J>(detected_kind_text(*c.detected_kind)) : J(nullptr);
    out["confidence"] = text_value<J>(confidence_text(c.confidence));
    out["confidence_score"] = c.confidence_score;
    out["validation_notes"] = string_list<J>(c.validation_notes);
    out["deleted"] = c.deleted;
    return out;
}

template <class J> J scan_value(const FileSystemScan& s) {
    J out = J::object();
    out["partition_index"] = s.partition_index;
    out["kind"] = text_value<J>(file_system_kind_text(s.kind));
    out["label"] = optional_value<J>(s.label);
    out["validation"] = boot_validation_value<J>(s.validation);
    J candidates = J::array();
    for (const auto& c : s.candidates) {
        candidates.push_back(candidate_value<J>(c));
    }
    out["candidates"] = std::move(candidates);
    out["warnings"] = string_list<J>(s.warnings);
    return out;
}

template <class J> J scans_value(const std::vector<FileSystemScan>& scans) {
    J out = J::array();
    for (const auto& s : scans) {
        out.push_back(scan_value<J>(s));
    }
    return out;
}

using Ordered = nlohmann::ordered_json;

} // namespace

Ordered serialize_file_system_kind(FileSystemKind kind) {
    return text_value<Ordered>(file_system_kind_text(kind));
}
Ordered serialize_detected_kind(DetectedKind kind) {
    return text_value<Ordered>(detected_kind_text(kind));
}
Ordered serialize_confidence(Confidence confidence) {
    return text_value<Ordered>(confidence_text(confidence));
}
Ordered serialize_recoverability(Recoverability recoverability) {
    return text_value<Ordered>(recoverability_text(recoverability));
}
Ordered serialize_boot_validation(const BootValidation& v) {
    return boot_validation_value<Ordered>(v);
}
Ordered serialize_candidate(const RecoveryCandidate& c) {
    return candidate_value<Ordered>(c);
}
Ordered serialize_file_system_scan(const FileSystemScan& s) {
    return scan_value<Ordered>(s);
}
Ordered serialize_file_system_scans(const std::vector<FileSystemScan>& scans) {
    return scans_value<Ordered>(scans);
}

nlohmann::json sorted_file_system_scans(const std::vector<FileSystemScan>& scans) {
    return scans_value<nlohmann::json>(scans);
}

Ordered serialize_partition_scheme(PartitionScheme scheme) {
    return text_value<Ordered>(partition_scheme_text(scheme));
}

Ordered serialize_partition_entry(const PartitionEntry& e) {
    Ordered out = Ordered::object();
    out["index"] = e.index;
    out["start_lba"] = e.start_lba;
    out["sector_count"] = e.sector_count;
    out["type_code"] = optional_value<Ordered>(e.type_code);
    out["type_guid"] = optional_value<Ordered>(e.type_guid);
    out["name"] = optional_value<Ordered>(e.name);
    return out;
}

Ordered serialize_partition_table(const PartitionTable& t) {
    Ordered out = Ordered::object();
    out["scheme"] = serialize_partition_scheme(t.scheme);
    out["logical_sector_size"] = t.logical_sector_size;
    Ordered partitions = Ordered::array();
    for (const auto& e : t.partitions) {
        partitions.push_back(serialize_partition_entry(e));
    }
    out["partitions"] = std::move(partitions);
    return out;
}

} // namespace kestrel::core
