// Temporary stand-ins for functions being built on other branches; removed once they land.
#include "kestrel/core/json.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/scan.hpp"

namespace kestrel::core {

using nlohmann::ordered_json;

namespace {
ordered_json optional_json(const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
} // namespace

std::string_view file_system_kind_text(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Fat32: return "fat32";
    case FileSystemKind::Exfat: return "exfat";
    case FileSystemKind::Unknown: return "unknown";
    }
    return "unknown";
}
std::string_view detected_kind_text(DetectedKind kind) {
    static constexpr std::string_view texts[] = {
        "jpeg", "png", "bmp", "tiff", "gif", "pdf", "zip-container", "heic",
        "mp4", "avi", "wav", "webp", "dwg", "ole-compound", "sqlite"};
    return texts[static_cast<std::size_t>(kind)];
}
std::string_view confidence_text(Confidence c) {
    return c == Confidence::High ? "high" : c == Confidence::Medium ? "medium" : "low";
}
std::string_view recoverability_text(Recoverability r) {
    return r == Recoverability::ContiguousLikely ? "contiguous-likely"
           : r == Recoverability::FatChain       ? "fat-chain"
                                                 : "metadata-only";
}
std::string_view partition_scheme_text(PartitionScheme s) {
    return s == PartitionScheme::SuperFloppy ? "super-floppy" : s == PartitionScheme::Mbr ? "mbr" : "gpt";
}

ordered_json serialize_boot_validation(const BootValidation& v) {
    ordered_json o = ordered_json::object();
    o["main_boot_checksum_valid"] = optional_json(v.main_boot_checksum_valid);
    o["backup_boot_checksum_valid"] = optional_json(v.backup_boot_checksum_valid);
    o["using_backup_boot"] = v.using_backup_boot;
    return o;
}
ordered_json serialize_candidate(const RecoveryCandidate& c) {
    ordered_json o = ordered_json::object();
    o["id"] = c.id;
    o["partition_index"] = c.partition_index;
    o["file_system"] = file_system_kind_text(c.file_system);
    o["name"] = c.name;
    o["size"] = c.size;
    o["first_cluster"] = c.first_cluster;
    o["data_offset"] = c.data_offset;
    o["cluster_size"] = c.cluster_size;
    o["recoverability"] = recoverability_text(c.recoverability);
    o["detected_kind"] = c.detected_kind ? ordered_json(detected_kind_text(*c.detected_kind))
                                         : ordered_json(nullptr);
    o["confidence"] = confidence_text(c.confidence);
    o["confidence_score"] = c.confidence_score;
    o["validation_notes"] = c.validation_notes;
    o["deleted"] = c.deleted;
    return o;
}
ordered_json serialize_file_system_scan(const FileSystemScan& s) {
    ordered_json o = ordered_json::object();
    o["partition_index"] = s.partition_index;
    o["kind"] = file_system_kind_text(s.kind);
    o["label"] = optional_json(s.label);
    o["validation"] = serialize_boot_validation(s.validation);
    ordered_json candidates = ordered_json::array();
    for (const auto& c : s.candidates) {
        candidates.push_back(serialize_candidate(c));
    }
    o["candidates"] = std::move(candidates);
    o["warnings"] = s.warnings;
    return o;
}
ordered_json serialize_file_system_scans(const std::vector<FileSystemScan>& scans) {
    ordered_json a = ordered_json::array();
    for (const auto& s : scans) {
        a.push_back(serialize_file_system_scan(s));
    }
    return a;
}
ordered_json serialize_partition_entry(const PartitionEntry& e) {
    ordered_json o = ordered_json::object();
    o["index"] = e.index;
    o["start_lba"] = e.start_lba;
    o["sector_count"] = e.sector_count;
    o["type_code"] = optional_json(e.type_code);
    o["type_guid"] = optional_json(e.type_guid);
    o["name"] = optional_json(e.name);
    return o;
}
ordered_json serialize_partition_table(const PartitionTable& t) {
    ordered_json o = ordered_json::object();
    o["scheme"] = partition_scheme_text(t.scheme);
    o["logical_sector_size"] = t.logical_sector_size;
    ordered_json a = ordered_json::array();
    for (const auto& e : t.partitions) {
        a.push_back(serialize_partition_entry(e));
    }
    o["partitions"] = std::move(a);
    return o;
}
std::string pretty_json(const ordered_json& document) {
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<PartitionTable, RecoveryError> read_partition_table(ImageFileSource&, std::uint64_t capacity,
                                                           std::uint32_t logical_sector_size) {
    PartitionTable t;
    t.logical_sector_size = logical_sector_size;
    t.partitions.push_back({0, 0, capacity / logical_sector_size, {}, {}, {}});
    return t;
}

Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource&, std::uint64_t, const PartitionTable&) {
    return err(RecoveryError::unsupported("file-system scan is not available in this build"));
}

} // namespace kestrel::core
