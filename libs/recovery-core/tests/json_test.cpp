/*
 * Checks the JSON forms of recovery scan results and partition tables. The serialize_* functions
 * build an ordered_json whose members keep declaration order for the command line.
 * sorted_file_system_scans builds a json whose keys come out in byte order, and the tests check
 * that both hold the same members and values. pretty_json and compact_json are pinned byte for
 * byte, including escapes and the replacement of malformed UTF-8 with the text utf8_lossy gives.
 * The write_* functions stream the same documents piece by piece and must match pretty_json of the
 * whole tree, both at the top and as a member one level in.
 */
#include "kestrel/core/json.hpp"
#include "kestrel/core/text.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Three scans covering each shape the serializers meet: a FAT32 scan with a label, warnings and
// two candidates, an exFAT scan with boot checks but no label or candidates, and a scan of default
// kind holding only a warning.
std::vector<FileSystemScan> sample_scans() {
    RecoveryCandidate photo;
    photo.id = "fat32:1:1049600";
    photo.partition_index = 1;
    photo.file_system = FileSystemKind::Fat32;
    // Quotes and a tab inside non-ASCII text make the writer escape in the middle of multibyte
    // characters.
    photo.name = "여름 \"휴가\"\t.jpg";
    photo.size = 12288;
    photo.first_cluster = 65541;
    // 5,000,000,000 is above 4,294,967,296, so it survives only if 64-bit unsigned integers are
    // kept whole; Values reads it back.
    photo.data_offset = 5'000'000'000ull;
    photo.cluster_size = 4096;
    photo.recoverability = Recoverability::FatChain;
    photo.detected_kind = DetectedKind::Jpeg;
    photo.confidence = Confidence::High;
    photo.confidence_score = 90;
    photo.validation_notes = {"파일 시스템 클러스터 체인이 남아 있습니다.",
                              "확장자와 파일 내용 시그니처가 일치합니다."};
    // Filled here, yet Values expects no cluster_offsets member, so this list never reaches the
    // JSON.
    photo.cluster_offsets = {1, 2, 3};

    // Copies the photo so only the fields changed below differ; resetting detected_kind makes it
    // serialize as null.
    RecoveryCandidate unknown = photo;
    unknown.id = "fat32:1:1049632";
    unknown.name = "NOTES.TXT";
    unknown.recoverability = Recoverability::ContiguousLikely;
    unknown.detected_kind.reset();
    unknown.confidence = Confidence::Low;
    unknown.confidence_score = 35;
    unknown.validation_notes = {"알려진 파일 내용 시그니처가 없습니다."};
    unknown.cluster_offsets.clear();

    FileSystemScan fat;
    fat.partition_index = 1;
    fat.kind = FileSystemKind::Fat32;
    fat.label = "USB";
    fat.candidates = {photo, unknown};
    fat.warnings = {"limitation"};

    FileSystemScan exfat;
    exfat.partition_index = 2;
    exfat.kind = FileSystemKind::Exfat;
    // Brace order is main check, backup check, using backup: Values expects true and false here,
    // while the FAT scan, leaving all three unset, gets null, null, false.
    exfat.validation = {true, false, false};

    // Kind stays at its default, which serializes as "unknown".
    FileSystemScan none;
    none.partition_index = 3;
    none.warnings = {"FAT32/exFAT signature not found"};
    return {fat, exfat, none};
}

// Lists keys in the container's own iteration order: insertion order for ordered_json, sorted
// order for json, which is what the order checks compare.
template <class J> std::vector<std::string> keys(const J& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

TEST(RecordJson, BothFormsCarryTheSameMembersInTheirOwnOrder) {
    const auto scans = sample_scans();
    const ordered_json cli = serialize_file_system_scans(scans);
    const json sorted = sorted_file_system_scans(scans);

    // Same members and values: the ordered text read back as a sorted tree is the sorted tree.
    EXPECT_EQ(json::parse(pretty_json(cli)), sorted);
    // The sorted tree's text lists its keys in byte order.
    EXPECT_EQ(keys(ordered_json::parse(pretty_json(sorted))[0]), keys(sorted[0]));

    using Keys = std::vector<std::string>;
    // The command-line form keeps declaration order at every level: scan, boot validation and
    // candidate.
    EXPECT_EQ(keys(cli[0]),
              (Keys{"partition_index", "kind", "label", "validation", "candidates", "warnings"}));
    EXPECT_EQ(keys(sorted[0]),
              (Keys{"candidates", "kind", "label", "partition_index", "validation", "warnings"}));
    EXPECT_EQ(
        keys(cli[0]["validation"]),
        (Keys{"main_boot_checksum_valid", "backup_boot_checksum_valid", "using_backup_boot"}));
    EXPECT_EQ(
        keys(sorted[0]["validation"]),
        (Keys{"backup_boot_checksum_valid", "main_boot_checksum_valid", "using_backup_boot"}));
    EXPECT_EQ(keys(cli[0]["candidates"][0]),
              (Keys{"id", "partition_index", "file_system", "name", "size", "first_cluster",
                    "data_offset", "cluster_size", "recoverability", "detected_kind", "confidence",
                    "confidence_score", "validation_notes", "deleted"}));
    // Both forms carry the same fourteen candidate members; deleted is present though the sample
    // never sets it, and cluster_offsets is absent.
    EXPECT_EQ(keys(sorted[0]["candidates"][0]),
              (Keys{"cluster_size", "confidence", "confidence_score", "data_offset", "deleted",
                    "detected_kind", "file_system", "first_cluster", "id", "name",
                    "partition_index", "recoverability", "size", "validation_notes"}));
}

TEST(RecordJson, Values) {
    const ordered_json cli = serialize_file_system_scans(sample_scans());
    const auto& fat = cli[0];
    EXPECT_EQ(fat["kind"], "fat32");
    EXPECT_EQ(fat["label"], "USB");
    // Unset checksum results come out as null, not false, while using_backup_boot defaults to
    // false.
    EXPECT_EQ(fat["validation"], ordered_json::parse(R"({"main_boot_checksum_valid": null,
        "backup_boot_checksum_valid": null, "using_backup_boot": false})"));

    const auto& photo = fat["candidates"][0];
    EXPECT_EQ(photo["file_system"], "fat32");
    EXPECT_EQ(photo["recoverability"], "fat-chain");
    EXPECT_EQ(photo["detected_kind"], "jpeg");
    EXPECT_EQ(photo["confidence"], "high");
    // Must compare equal to the 64-bit constant exactly.
    EXPECT_EQ(photo["data_offset"], 5'000'000'000ull);
    // Written as true even though the sample never assigns it.
    EXPECT_EQ(photo["deleted"], true);
    EXPECT_FALSE(photo.contains("cluster_offsets"));
    const auto& unknown = fat["candidates"][1];
    EXPECT_TRUE(unknown["detected_kind"].is_null());
    EXPECT_EQ(unknown["recoverability"], "contiguous-likely");
    EXPECT_EQ(unknown["confidence"], "low");

    EXPECT_EQ(cli[1]["kind"], "exfat");
    // An absent label is null rather than an empty string.
    EXPECT_TRUE(cli[1]["label"].is_null());
    EXPECT_EQ(cli[1]["validation"]["main_boot_checksum_valid"], true);
    EXPECT_EQ(cli[1]["validation"]["backup_boot_checksum_valid"], false);
    // No candidates still yields an empty array, not a missing member or null.
    EXPECT_EQ(cli[1]["candidates"], ordered_json::array());
    EXPECT_EQ(cli[2]["kind"], "unknown");
    EXPECT_EQ(cli[2]["warnings"], ordered_json::array({"FAT32/exFAT signature not found"}));
}

TEST(RecordJson, EnumerationTexts) {
    const std::vector<std::string> kinds = {
        "jpeg", "png", "bmp", "tiff", "gif", "pdf",          "zip-container", "heic",
        "mp4",  "avi", "wav", "webp", "dwg", "ole-compound", "sqlite"};
    // Casts each index to DetectedKind, so the text list must follow the enumerators' numeric
    // order from zero; inserting a kind anywhere but the end shifts every later expectation.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(serialize_detected_kind(static_cast<DetectedKind>(i)), kinds[i]);
    }
    EXPECT_EQ(serialize_file_system_kind(FileSystemKind::Exfat), "exfat");
    EXPECT_EQ(serialize_confidence(Confidence::Medium), "medium");
    EXPECT_EQ(serialize_recoverability(Recoverability::MetadataOnly), "metadata-only");
    EXPECT_EQ(serialize_partition_scheme(PartitionScheme::SuperFloppy), "super-floppy");
}

TEST(PrettyLayout, IsByteExact) {
    ordered_json doc = ordered_json::object();
    doc["empty_object"] = ordered_json::object();
    doc["empty_array"] = ordered_json::array();
    // 18446744073709551615 is the largest uint64_t and must print in full.
    doc["list"] = ordered_json::array({std::uint64_t{18446744073709551615ull}, nullptr, true});
    doc["nested"] = ordered_json::object({{"x", false}});
    doc["text"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / 한글 \xF0\x9F\x98\x80", 29);
    doc["nul"] = std::string("a\0b", 3);
    const std::string expected = "{\n"
                                 "  \"empty_object\": {},\n"
                                 "  \"empty_array\": [],\n"
                                 "  \"list\": [\n"
                                 "    18446744073709551615,\n"
                                 "    null,\n"
                                 "    true\n"
                                 "  ],\n"
                                 "  \"nested\": {\n"
                                 "    \"x\": false\n"
                                 "  },\n"
                                 "  \"text\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / "
                                 "한글 \xF0\x9F\x98\x80\",\n"
                                 "  \"nul\": \"a\\u0000b\"\n"
                                 "}";
    EXPECT_EQ(pretty_json(doc), expected);
    // Empty containers at the top stay on one line as well.
    EXPECT_EQ(pretty_json(json::object()), "{}");
    EXPECT_EQ(pretty_json(ordered_json::array()), "[]");
    // compact_json drops every space and newline, and a json input comes out with its keys sorted.
    EXPECT_EQ(compact_json(json::parse(R"({"b": [1, {}], "a": null})")),
              R"({"a":null,"b":[1,{}]})");
}

TEST(PrettyLayout, InvalidUtf8BecomesReplacementCharacters) {
    // The same substitution as the rest of the core's text handling.
    const std::string inputs[] = {
        "\xFF",         "a\x80z",       "\xC0\x80",         "\xE2\x82",     "\xE2\x82z",
        "\xED\xA0\x80", "\xF0\x90\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "ok\xC3",
    };
    for (const auto& in : inputs) {
        const std::string lossy = utf8_lossy(in);
        // PrintToString names the failing input readably, since its raw bytes would not print.
        EXPECT_EQ(pretty_json(ordered_json(in)), "\"" + lossy + "\"")
            << ::testing::PrintToString(in);
        // Keys must be repaired the same way as values.
        EXPECT_EQ(pretty_json(json::object({{in, 1}})), "{\n  \"" + lossy + "\": 1\n}");
    }
}

TEST(PartitionTableJson, Layout) {
    PartitionTable table;
    table.scheme = PartitionScheme::Gpt;
    table.logical_sector_size = 512;
    // Brace order is index, start_lba, sector_count, type_code, type_guid, name; an empty
    // type_code or name serializes as null.
    table.partitions = {{1, 2048, 4096, {}, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "사진"},
                        {3, 8192, 1, {}, "0fc63daf-8483-4772-8e79-3d69d8477de4", {}}};
    EXPECT_EQ(pretty_json(serialize_partition_table(table)),
              R"({
  "scheme": "gpt",
  "logical_sector_size": 512,
  "partitions": [
    {
      "index": 1,
      "start_lba": 2048,
      "sector_count": 4096,
      "type_code": null,
      "type_guid": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
      "name": "사진"
    },
    {
      "index": 3,
      "start_lba": 8192,
      "sector_count": 1,
      "type_code": null,
      "type_guid": "0fc63daf-8483-4772-8e79-3d69d8477de4",
      "name": null
    }
  ]
})");

    // 1,000,000 bytes in 512-byte sectors is 1953.125 sectors, so the single entry spans 1953
    // whole sectors starting at LBA 0.
    const auto whole = serialize_partition_table(whole_device_table(1'000'000, 512));
    EXPECT_EQ(whole["scheme"], "super-floppy");
    EXPECT_EQ(whole["partitions"][0], ordered_json::parse(R"({"index": 1, "start_lba": 0,
        "sector_count": 1953, "type_code": null, "type_guid": null, "name": null})"));
    // Type code 0x0C must come out as 12 and be stored as an unsigned JSON number.
    const auto mbr = serialize_partition_entry({2, 63, 100, 0x0C, {}, {}});
    EXPECT_EQ(mbr["type_code"], 12);
    EXPECT_TRUE(mbr["type_code"].is_number_unsigned());
}

} // namespace
} // namespace kestrel::core

namespace kestrel::core {
namespace {

// Documents written piece by piece must be the documents built whole, byte for byte: at the top
// and as a member one level in, as the command line writes them.
TEST(JsonStream, StreamedLayoutIsThePrettyLayout) {
    std::vector<FileSystemScan> scans = sample_scans();
    // A malformed name with a control character and a newline in the label send the streamed
    // writer through its escaping and repair paths.
    scans[0].candidates[1].name = "bad \xFF utf-8 \x01";
    scans[0].label = "line\nbreak";
    // Wraps a tree as member "x" of an object and pairs its pretty text with the streamed depth-1
    // text spliced into the same frame, so both must indent nested lines identically.
    const auto member = [](const ordered_json& value, const std::string& streamed_at_depth_1) {
        ordered_json doc = ordered_json::object();
        doc["x"] = value;
        return std::make_pair(pretty_json(doc), "{\n  \"x\": " + streamed_at_depth_1 + "\n}");
    };
    // An empty list, all three scans, and the warning-only scan alone.
    const std::vector<std::vector<FileSystemScan>> lists = {{}, scans, {scans[2]}};
    for (const auto& list : lists) {
        std::ostringstream top;
        std::ostringstream inner;
        // The last argument is the nesting depth the streamed text starts at; depth-1 output is
        // checked by splicing it in after "x": in member.
        write_file_system_scans(top, list, 0);
        write_file_system_scans(inner, list, 1);
        EXPECT_EQ(top.str(), pretty_json(serialize_file_system_scans(list)));
        const auto [whole, streamed] = member(serialize_file_system_scans(list), inner.str());
        EXPECT_EQ(streamed, whole);
    }
    // A super-floppy table with no partitions, and a GPT table mixing an uppercase GUID with an
    // entry that has a type code and no GUID or name.
    const std::vector<PartitionTable> tables = {
        {PartitionScheme::SuperFloppy, 512, {}},
        {PartitionScheme::Gpt,
         4096,
         {{1, 34, 100, {}, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "data"},
          {3, 200, 1, 0x0C, {}, {}}}}};
    for (const auto& table : tables) {
        std::ostringstream inner;
        write_partition_table(inner, table, 1);
        const auto [whole, streamed] = member(serialize_partition_table(table), inner.str());
        EXPECT_EQ(streamed, whole);
    }
}

} // namespace
} // namespace kestrel::core
