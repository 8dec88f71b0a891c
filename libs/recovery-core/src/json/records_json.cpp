/*
 * Turns scan and partition records into JSON in two ways. The templated builders fill either
 * nlohmann::ordered_json, whose keys keep the order they are assigned in, or nlohmann::json, whose
 * keys come out sorted; the serialize_* functions use the ordered form and
 * sorted_file_system_scans the sorted one. The stream writers emit the same ordered documents
 * piece by piece, turning small values into text through write_pretty_json and writing braces,
 * keys, commas and indentation around them by hand, so only one candidate's tree exists at a time.
 */
#include "kestrel/core/json.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace kestrel::core {

namespace {

// One builder per record serves both key orders; only the object type differs.
template <class J, class T> J optional_value(const std::optional<T>& value) {
    // An empty optional becomes JSON null, so the key is always present.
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

// The assignment order here is the key order of the ordered output; an absent detected_kind is
// written as null.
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

// nlohmann::json keeps its keys sorted, so this gives the same values as
// serialize_file_system_scans with each object's keys in alphabetical order.
nlohmann::json sorted_file_system_scans(const std::vector<FileSystemScan>& scans) {
    return scans_value<nlohmann::json>(scans);
}

Ordered serialize_partition_scheme(PartitionScheme scheme) {
    return text_value<Ordered>(partition_scheme_text(scheme));
}

// Absent type code, type GUID or name become null; the MBR reader fills only the type code, and
// the GPT reader fills the type GUID and a name when one is present.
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

namespace {

// The streamed writers below lay out each value exactly as pretty_json lays out the whole
// document, so a document written piece by piece is byte for byte the one built whole.
void indent(std::ostream& out, int depth) {
    // Two spaces per level, the same indent pretty_json uses.
    for (int i = 0; i < depth; ++i) {
        out << "  ";
    }
}

// A member's key; keys here are fixed ASCII names.
void key(std::ostream& out, int depth, std::string_view name) {
    indent(out, depth);
    out << '"' << name << "\": ";
}

// Writes items as a pretty array whose opening bracket continues the caller's current line;
// write_item runs after each item's indent and must not end in a newline. An empty list gives
// "[]", as nlohmann prints an empty array.
template <class Items, class Write>
void array(std::ostream& out, int depth, const Items& items, Write write_item) {
    if (items.empty()) {
        out << "[]";
        return;
    }
    out << "[\n";
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out << ",\n";
        }
        first = false;
        indent(out, depth + 1);
        write_item(item);
    }
    out << '\n';
    indent(out, depth);
    out << ']';
}

void write_scan(std::ostream& out, const FileSystemScan& s, int depth) {
    out << "{\n";
    // Each member written here is followed by ",\n", so candidates must come after them; members
    // sit one level deeper than depth.
    write_pretty_members(out,
                         {{"partition_index", Ordered(s.partition_index)},
                          {"kind", serialize_file_system_kind(s.kind)},
                          {"label", optional_value<Ordered>(s.label)},
                          {"validation", serialize_boot_validation(s.validation)}},
                         depth);
    key(out, depth + 1, "candidates");
    array(out, depth + 1, s.candidates, [&](const RecoveryCandidate& c) {
        // Candidates go at depth + 2 because the array sits at depth + 1 and its items one level
        // deeper, after the indent array has already written.
        write_pretty_json(out, serialize_candidate(c), depth + 2);
    });
    // Warnings is the last member, so nothing follows it but the newline and closing brace.
    out << ",\n";
    key(out, depth + 1, "warnings");
    write_pretty_json(out, string_list<Ordered>(s.warnings), depth + 1);
    out << '\n';
    indent(out, depth);
    out << '}';
}

} // namespace

// Indents every line after the first by depth levels; the first line continues wherever the caller
// left the stream. For {"a":1} at depth 1 the output is "{", then "    \"a\": 1", then "  }".
void write_pretty_json(std::ostream& out, const nlohmann::ordered_json& value, int depth) {
    const std::string text = pretty_json(value);
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out.write(text.data() + from, static_cast<std::streamsize>(at + 1 - from));
        indent(out, depth);
        from = at + 1;
    }
    out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

void write_file_system_scans(std::ostream& out, const std::vector<FileSystemScan>& scans,
                             int depth) {
    // Each scan object sits one level below the array's brackets.
    array(out, depth, scans, [&](const FileSystemScan& s) { write_scan(out, s, depth + 1); });
}

// Always writes a comma after each member, so the caller must write at least one more member after
// these and close the object itself.
void write_pretty_members(std::ostream& out, std::initializer_list<JsonMember> members, int depth) {
    for (const auto& [name, value] : members) {
        key(out, depth + 1, name);
        write_pretty_json(out, value, depth + 1);
        out << ",\n";
    }
}

void write_partition_table(std::ostream& out, const PartitionTable& t, int depth) {
    out << "{\n";
    write_pretty_members(out,
                         {{"scheme", serialize_partition_scheme(t.scheme)},
                          {"logical_sector_size", Ordered(t.logical_sector_size)}},
                         depth);
    // Partitions is the last member, so it takes no trailing comma.
    key(out, depth + 1, "partitions");
    array(out, depth + 1, t.partitions, [&](const PartitionEntry& e) {
        write_pretty_json(out, serialize_partition_entry(e), depth + 2);
    });
    out << '\n';
    indent(out, depth);
    out << '}';
}

} // namespace kestrel::core
