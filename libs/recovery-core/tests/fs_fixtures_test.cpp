// Scans of images made by real tools, checked against what the tools wrote and against
// Sleuth Kit (fls, istat) reading the same images.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/detect.hpp"
#include "kestrel/core/recover.hpp"
#include "kestrel/core/scan.hpp"
#include "support/fs_images.hpp"

namespace kestrel::core {
namespace {

namespace fs = std::filesystem;
using test::OpenedImage;
using test::run_command;
using test::shell_quote;

// Fixture images are built or unpacked below this folder of the build tree. Each test passes its
// own subfolder to build_fixtures, while ForensicsSamples unpacks straight into it.
const fs::path fixture_root = fs::path(KESTREL_BINARY_DIR) / "fixtures";

// Splits each line on tabs, with no quoting. Two tabs in a row keep an empty cell, but a trailing
// tab adds none. A missing file yields no rows, which the FAT32 test catches with ASSERT_FALSE.
// Callers index cells without bounds checks, so FAT32 manifest rows need six cells and exFAT rows
// three.
std::vector<std::vector<std::string>> read_tsv(const fs::path& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::stringstream cells_in(line);
        for (std::string cell; std::getline(cells_in, cell, '\t');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Offset 0 means the volume starts at sector 0 with no table (SuperFloppy); any other offset is
// given as an MBR partition. The start LBA is offset / 512, so 1048576 gives LBA 2048, and an
// offset that is not a multiple of 512 would be rounded down.
PartitionTable one_partition(std::uint64_t offset) {
    return PartitionTable{offset == 0 ? PartitionScheme::SuperFloppy : PartitionScheme::Mbr, 512,
                          {{1, offset / 512, 0, {}, {}, {}}}};
}

// Any error, or a count other than one, records a non-fatal failure and returns a default scan.
// The caller then goes on and its checks fail on the empty fields rather than indexing an empty
// vector.
FileSystemScan scan_one(ImageFileSource& source, std::uint64_t capacity, std::uint64_t offset) {
    auto scans = scan_file_systems(source, capacity, one_partition(offset));
    if (!scans || scans->size() != 1) {
        ADD_FAILURE() << (scans ? "scan count" : display_recovery_error(scans.error()));
        return {};
    }
    return (*scans)[0];
}

// The candidate's bytes read back the way recovery reads them.
std::vector<std::uint8_t> read_back(ImageFileSource& source, const RecoveryCandidate& c) {
    // The buffer starts zero-filled at the candidate's size, so bytes no listed cluster covers
    // stay zero.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.size));
    // With no cluster list the file is read as one run from data_offset.
    if (c.cluster_offsets.empty()) {
        EXPECT_TRUE(read_exact(source, c.data_offset, out));
        return out;
    }
    // Each listed cluster supplies up to cluster_size bytes and the last is trimmed. For example,
    // size 1300 with 512-byte clusters reads 512, 512 and 276. Extra clusters past the size read
    // zero bytes, because subspan(done, 0) at the end is valid.
    std::size_t done = 0;
    for (const std::uint64_t at : c.cluster_offsets) {
        const std::size_t n = std::min<std::size_t>(c.cluster_size, out.size() - done);
        EXPECT_TRUE(read_exact(source, at, std::span(out).subspan(done, n)));
        done += n;
    }
    return out;
}

// Only ASCII A-Z is shifted, by 32. The bytes of UTF-8 names such as the Korean ones pass through
// untouched, and no locale is involved as it would be with std::tolower.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
    return s;
}

using Sighting = std::tuple<std::string, std::uint64_t, std::uint64_t>; // name, size, offset

// Deleted files Sleuth Kit sees in the root and in live folders (exFAT: the root only), deleted
// folders left out, with istat's size and first sector. Short names compare without case: Sleuth
// Kit applies the lower-case flags of 8.3 entries, the scanner keeps the stored bytes.
std::vector<Sighting> sleuthkit_deleted(const fs::path& image, std::uint64_t offset, bool exfat) {
    // fls and istat take -o in sectors, so a partition at byte 1048576 becomes "-o 2048".
    const std::string where = "-o " + std::to_string(offset / 512) + " " + shell_quote(image.string());
    // -r recurses, -d lists deleted entries only and -p prints full paths.
    const auto listing = run_command("fls -r -d -p " + where);
    EXPECT_EQ(listing.status, 0);
    std::vector<std::string> deleted_dirs;
    std::vector<Sighting> seen;
    std::stringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        // Only lines with a tab and the " * " deleted marker describe deleted entries; everything
        // else is skipped.
        if (tab == std::string::npos || line.find(" * ") == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        // A "d/d" type prefix marks a folder.
        const bool dir = line.rfind("d/d", 0) == 0;
        // The trailing slash makes the prefix test below match only entries inside the folder, not
        // a sibling such as "docs2" for "docs". Only entries listed after the folder's own line
        // are filtered out.
        if (dir) deleted_dirs.push_back(path + "/");
        // This skips the virtual $OrphanFiles tree, folders themselves and, for exFAT, anything
        // below the root.
        if (path.rfind("$OrphanFiles", 0) == 0 || dir ||
            (exfat && path.find('/') != std::string::npos)) {
            continue;
        }
        if (std::any_of(deleted_dirs.begin(), deleted_dirs.end(),
                        [&](const std::string& d) { return path.rfind(d, 0) == 0; })) {
            continue;
        }
        // The inode is the run of digits right after " * ". For example, "r/r * 45:\tdocs/a.txt"
        // gives "45".
        const std::string inode = line.substr(line.find(" * ") + 3, line.find_first_not_of("0123456789", line.find(" * ") + 3) - line.find(" * ") - 3);
        // istat's report is searched as text: the size follows "\nSize: " and the sector list
        // follows the "Sectors:" line.
        const auto stat = run_command("istat " + where + " " + inode);
        const auto size_at = stat.output.find("\nSize: ");
        const auto sectors_at = stat.output.find("Sectors:\n");
        EXPECT_NE(size_at, std::string::npos) << stat.output;
        const std::uint64_t size = std::stoull(stat.output.substr(size_at + 7));
        // Empty files, or files with no sector list, have no first sector to compare and are left
        // out.
        if (size == 0 || sectors_at == std::string::npos) continue;
        // Only the first listed sector is used. It counts from the volume's start, so it is moved
        // to an image offset. For example, offset 1048576 and sector 100 give 1099776.
        const std::uint64_t sector = std::stoull(stat.output.substr(sectors_at + 9));
        // The sighting keeps only the last path component, matching the bare names the scanner
        // reports.
        const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        seen.emplace_back(lower(name), size, offset + sector * 512);
    }
    // Sorting makes the comparison independent of listing order. Tuples order by name, then size,
    // then offset.
    std::sort(seen.begin(), seen.end());
    return seen;
}

// Builds the scanner's side of the comparison: the same lower-cased name, size and first data
// byte, sorted the same way.
std::vector<Sighting> sightings(const FileSystemScan& scan) {
    std::vector<Sighting> seen;
    for (const auto& c : scan.candidates) seen.emplace_back(lower(c.name), c.size, c.data_offset);
    std::sort(seen.begin(), seen.end());
    return seen;
}

// The Sleuth Kit comparisons run only when this shell check succeeds; otherwise they are skipped
// without a failure.
bool have_sleuthkit() { return run_command("command -v fls istat").status == 0; }

// Looked up with .at(), so a candidate whose name is missing from the map throws and fails the
// test.
struct Expected {
    std::uint8_t score;
    Recoverability how;
};

// Keys are the names as the scanner reports them; short-name-only entries begin with '_'. The
// FatChain entry scores 90, the .jpg/.png entries 60 and the others 35.
const std::map<std::string, Expected> fat32_expected = {
    {"report-final-2024.txt", {35, Recoverability::ContiguousLikely}},
    {"_FILE.TXT", {35, Recoverability::ContiguousLikely}},
    {"사진 모음.jpg", {60, Recoverability::ContiguousLikely}},
    {"old-draft-version.txt", {35, Recoverability::ContiguousLikely}},
    {"Inner-Data.png", {60, Recoverability::ContiguousLikely}},
    {"_EEP.TXT", {35, Recoverability::ContiguousLikely}},
    {"fragmented.bin", {35, Recoverability::ContiguousLikely}},
    {"_HAINED.PDF", {90, Recoverability::FatChain}},
    {"_HOTO0~1.JPG", {60, Recoverability::ContiguousLikely}},
    {"_.BIN", {35, Recoverability::ContiguousLikely}},
};

// reused.img holds a photo deleted below cluster 65,536 after a deleted entry past it: the photo
// starts at its stored cluster, as Sleuth Kit reads it, not 65,536 clusters on.
const std::map<std::string, std::optional<std::string>> fat32_labels = {
    {"super.img", "KESTREL"}, {"mbr.img", "MBRVOL"}, {"gpt.img", std::nullopt},
    {"reused.img", "REUSED"}};

TEST(FsFixtures, Fat32ImagesFromMtools) {
    // build_fixtures returns a reason only when the images could not be made, and the test is then
    // skipped.
    const fs::path dir = fixture_root / "fat32";
    if (auto skip = test::build_fixtures("make_fat32_fixtures.sh", dir)) GTEST_SKIP() << *skip;
    // Columns as used below: 0 is the image, 1 the partition offset, 2 the name, 3 the size, 4 the
    // first cluster, and 5 the file holding the expected bytes, or "-".
    const auto manifest = read_tsv(dir / "manifest.tsv");
    ASSERT_FALSE(manifest.empty());
    for (const auto& [image_name, label] : fat32_labels) {
        SCOPED_TRACE(image_name);
        OpenedImage image(dir / image_name);
        std::uint64_t offset = 0;
        // This is a multimap because one image can hold two deleted entries with the same name.
        std::multimap<std::string, const std::vector<std::string>*> rows;
        for (const auto& row : manifest) {
            // The comma operator both sets the offset from the image's rows and indexes each row
            // by name. An image with no rows keeps offset 0 and an empty index.
            if (row[0] == image_name) offset = std::stoull(row[1]), rows.emplace(row[2], &row);
        }
        // The partition reader finds the volume where sfdisk put it.
        auto table = read_partition_table(image.source(), image.size(), 512);
        ASSERT_TRUE(table);
        ASSERT_EQ(table->partitions.size(), 1u);
        // The partition's start sector times 512 must equal the offset the manifest records.
        EXPECT_EQ(table->partitions[0].start_lba * 512, offset);
        // at(0) is bounds-checked, so an empty scan list fails instead of reading past the end.
        auto scans = scan_file_systems(image.source(), image.size(), *table);
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        const FileSystemScan scan = scans->at(0);
        // The boot sector is read here so the data area is worked out without the scanner.
        std::array<std::uint8_t, 512> boot{};
        ASSERT_TRUE(read_exact(image.source(), offset, boot));
        // Reserved sectors (offset 14) plus FAT count (16) times sectors per FAT (36), in 512-byte
        // sectors. For example, 32 + 2 × 1000 = 2032 sectors puts the data area at offset +
        // 1040384.
        const std::uint64_t data_area = offset + 512ull * (le16(boot, 14) + boot[16] * le32(boot, 36));
        EXPECT_EQ(scan.kind, FileSystemKind::Fat32);
        EXPECT_EQ(scan.label, label);
        // The counts must match exactly, and each candidate must then find its own row.
        ASSERT_EQ(scan.candidates.size(), rows.size());
        for (const auto& c : scan.candidates) {
            SCOPED_TRACE(c.name);
            // Two candidates share "_FILE.TXT": pick the row with the same first cluster.
            const std::vector<std::string>* row = nullptr;
            // Among rows with the candidate's name, the one with a matching first cluster wins; if
            // several match, the last one found is used.
            for (auto [it, end] = rows.equal_range(c.name); it != end; ++it) {
                if (std::stoul((*it->second)[4]) == c.first_cluster) row = it->second;
            }
            ASSERT_NE(row, nullptr) << "unexpected candidate";
            EXPECT_EQ(c.size, std::stoull((*row)[3]));
            // FAT32 numbers data clusters from 2, and clusters here are 512 bytes. Cluster 5
            // therefore starts at data_area + 1536.
            EXPECT_EQ(c.data_offset, data_area + (c.first_cluster - 2ull) * 512);
            EXPECT_EQ(c.cluster_size, 512u);
            EXPECT_TRUE(c.deleted);
            EXPECT_EQ(c.file_system, FileSystemKind::Fat32);
            EXPECT_EQ(c.recoverability, fat32_expected.at(c.name).how);
            // "-" means the manifest names no content file, so the bytes are not compared.
            if ((*row)[5] != "-") {
                EXPECT_EQ(read_back(image.source(), c), test::read_file(dir / (*row)[5]));
            }
            EXPECT_EQ(c.confidence_score, fat32_expected.at(c.name).score);
        }
        // false keeps files in live subfolders in the Sleuth Kit list, since FAT32 scans read
        // below the root.
        if (have_sleuthkit()) {
            EXPECT_EQ(sightings(scan), sleuthkit_deleted(dir / image_name, offset, false));
        }
    }
}

const std::map<std::string, Expected> exfat_expected = {
    {"contiguous photo.jpg", {60, Recoverability::ContiguousLikely}},
    {"tiny.txt", {35, Recoverability::ContiguousLikely}},
    {"한글 문서.txt", {35, Recoverability::ContiguousLikely}},
    {"fragmented.pdf", {90, Recoverability::FatChain}},
    {"cleared-frag.bin", {35, Recoverability::ContiguousLikely}},
    {"hole2.bin", {35, Recoverability::ContiguousLikely}},
};

// Recomputes the checksum sector of the boot region at `at`.
void reseal(std::vector<std::uint8_t>& bytes, std::size_t at) {
    // exFAT boot checksum: a rotate right by one bit plus each byte over the first 11 sectors.
    // VolumeFlags (bytes 106-107) and PercentInUse (112) are left out, so changing them keeps a
    // region valid.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 11 * 512; ++i) {
        if (i != 106 && i != 107 && i != 112) sum = ((sum >> 1) | (sum << 31)) + bytes[at + i];
    }
    // The 12th sector of the region is filled with the 32-bit sum repeated every four bytes.
    for (std::size_t i = 11 * 512; i < 12 * 512; i += 4) store_le<std::uint32_t>(bytes, at + i, sum);
}

TEST(FsFixtures, ExfatImageFromExfatFuse) {
    const fs::path dir = fixture_root / "exfat";
    if (auto skip = test::build_fixtures("make_exfat_fixtures.sh", dir)) GTEST_SKIP() << *skip;
    std::map<std::string, std::string> contents;
    // Only column 0 (the name) and column 2 (the content file, or "-") are used.
    for (const auto& row : read_tsv(dir / "manifest.tsv")) contents[row[0]] = row[2];
    OpenedImage image(dir / "exfat.img");
    const FileSystemScan scan = scan_one(image.source(), image.size(), 0);
    EXPECT_EQ(scan.kind, FileSystemKind::Exfat);
    EXPECT_EQ(scan.label, std::nullopt);
    // This validation of the unchanged image is the baseline the damaged cases below are measured
    // against.
    EXPECT_EQ(scan.validation, (BootValidation{true, true, false}));
    EXPECT_EQ(scan.warnings,
              (std::vector<std::string>{
                  "Complete preserved exFAT FAT chains are followed, including fragmented files.",
                  "NoFatChain files and deleted files with cleared or incomplete FAT chains are "
                  "recovered contiguously and remain an explicit limitation."}));
    ASSERT_EQ(scan.candidates.size(), exfat_expected.size());
    for (const auto& c : scan.candidates) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exfat_expected.contains(c.name));
        // The digits after "exfat:1:" are the file entry's byte distance from the root folder's
        // first byte. The skipped-entry block and CutLayout both rely on this.
        EXPECT_EQ(c.id.rfind("exfat:1:", 0), 0u);
        EXPECT_EQ(c.cluster_size, 4096u);
        EXPECT_EQ(c.recoverability, exfat_expected.at(c.name).how);
        if (c.name == "fragmented.pdf") {
            // Five cluster offsets show the scan followed the fragmented file's chain cluster by
            // cluster.
            EXPECT_EQ(c.cluster_offsets.size(), 5u);
        }
        if (c.name == "tiny.txt") {
            EXPECT_TRUE(c.cluster_offsets.empty()); // NoFatChain
        }
        if (contents.contains(c.name) && contents[c.name] != "-") {
            EXPECT_EQ(read_back(image.source(), c), test::read_file(dir / contents[c.name]));
        }
        EXPECT_EQ(c.confidence_score, exfat_expected.at(c.name).score);
    }
    if (have_sleuthkit()) {
        EXPECT_EQ(sightings(scan), sleuthkit_deleted(dir / "exfat.img", 0, true));
    }

    // Boot-region outcomes on byte-level changes of the same image.
    const std::vector<std::uint8_t> original = test::read_file(dir / "exfat.img");
    // The backup boot region follows the main one's 12 sectors, at byte 6144.
    const std::size_t backup = 12 * 512;
    const std::string main_bad =
        "exFAT main boot checksum is invalid; the validated backup boot region is used.";
    const std::string backup_bad =
        "exFAT main boot checksum is valid; backup boot checksum is invalid.";
    // flips XORs a mask into single bytes. reseal_backup recomputes the backup checksum
    // afterwards, so only the layout comparison can notice the change.
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint8_t>> flips;
        bool reseal_backup;
        std::string error;
        BootValidation validation;
        std::string warning;
    };
    // Byte 105 is covered by the checksum, so flipping it breaks that region only. Byte 112 is
    // excluded, so a changed PercentInUse in the backup passes with no warning. The shift case
    // gives a shift error rather than a checksum error, even though the flip also changes the main
    // region's checksum.
    const Case cases[] = {
        {"main damaged", {{105, 1}}, false, "", {false, true, true}, main_bad},
        {"backup damaged", {{backup + 105, 1}}, false, "", {true, false, false}, backup_bad},
        {"PercentInUse differs", {{backup + 112, 7}}, false, "", {true, true, false}, ""},
        {"both damaged", {{105, 1}, {backup + 105, 1}}, false,
         "checksum mismatch: exFAT main and backup boot regions", {}, ""},
        {"serial differs", {{backup + 100, 1}}, true,
         "invalid structure: exFAT main and backup boot layouts differ", {}, ""},
        {"shift out of range", {{108, 0x0F}}, false, "invalid structure: invalid exFAT shifts", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from an unchanged copy, so flips never add up across cases.
        auto bytes = original;
        for (const auto& [at, mask] : c.flips) bytes[at] ^= mask;
        if (c.reseal_backup) reseal(bytes, backup);
        OpenedImage changed(bytes);
        auto scans = scan_file_systems(changed.source(), changed.size(), one_partition(0));
        // Failing cases must fail the whole scan with exactly this text, and they have no scan to
        // check.
        if (!c.error.empty()) {
            ASSERT_FALSE(scans);
            EXPECT_EQ(display_recovery_error(scans.error()), c.error);
            continue;
        }
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        const auto& s = (*scans)[0];
        EXPECT_EQ(s.validation, c.validation);
        // The two standing exFAT warnings are always present, and a boot-region warning goes in
        // front of them.
        EXPECT_EQ(s.warnings.size(), c.warning.empty() ? 2u : 3u);
        if (!c.warning.empty()) {
            EXPECT_EQ(s.warnings[0], c.warning);
        }
        // Whichever boot region is used, the deleted files found match those of the unchanged
        // image.
        EXPECT_EQ(sightings(s), sightings(scan));
    }

    // A deleted set whose FirstCluster is one past the heap is skipped, with a warning; the
    // other sets are still listed.
    {
        auto bytes = original;
        // ClusterCount, at offset 92 of the boot sector.
        const std::uint32_t cluster_count = le32(bytes, 92);
        // The root folder's byte offset: ClusterHeapOffset (88) in sectors, plus (root cluster at
        // 96 − 2) × 4096-byte clusters.
        const std::size_t root = 512 * le32(bytes, 88) + 4096 * (le32(bytes, 96) - 2);
        // Walks 32-byte entries from the root until a Stream Extension directly follows a File
        // entry, both with the in-use bit cleared (0x40 and 0x05). That is the first deleted file
        // set.
        std::size_t stream = root;
        while (!(bytes[stream] == 0x40 && bytes[stream - 32] == 0x05)) stream += 32;
        // Heap clusters are numbered 2 to ClusterCount + 1, so ClusterCount + 2 is one past the
        // last. For example, 1000 clusters puts the heap at 2..1001, and 1002 is written.
        store_le<std::uint32_t>(bytes, stream + 20, cluster_count + 2);
        // The id uses the File entry, one slot before the stream, as a distance from the root.
        const std::string skipped_id = "exfat:1:" + std::to_string(stream - 32 - root);
        OpenedImage changed(bytes);
        auto scans = scan_file_systems(changed.source(), changed.size(), one_partition(0));
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        const auto& s = (*scans)[0];
        // Exactly one candidate disappears; every other set is still listed.
        EXPECT_EQ(s.candidates.size() + 1, scan.candidates.size());
        for (const auto& c : s.candidates) EXPECT_NE(c.id, skipped_id);
        EXPECT_EQ(s.warnings.back(), "Deleted entries skipped because their first cluster lies "
                                     "outside the exFAT cluster heap: 1.");
    }
}

// Where a volume's deleted entries and data lie, from the scan of the whole image.
struct CutLayout {
    // The partition's byte offset in the image.
    std::uint64_t offset = 0;       // partition
    std::uint64_t area_start = 0;   // FAT32 data area or exFAT heap
    // For exFAT this is the end of the heap; for FAT32 it is the end of the volume from the total
    // sector count.
    std::uint64_t area_end = 0;
    std::uint64_t fat_offset = 0;
    std::uint32_t cluster_bytes = 0;
    std::uint64_t root_folder = 0;  // exFAT: the root's first cluster, where ids count from
    bool exfat = false;

    // The end of the folder cluster that holds the candidate's entry.
    std::uint64_t entry_cluster_end(const RecoveryCandidate& c) const {
        // The id's trailing number is an absolute image offset for FAT32, and relative to the root
        // folder for exFAT.
        const std::uint64_t at = std::stoull(c.id.substr(c.id.rfind(':') + 1));
        const std::uint64_t absolute = exfat ? root_folder + at : at;
        // Rounds up to the end of the cluster within the area. For example, an entry 1000 bytes
        // into the area with 512-byte clusters gives area_start + 1024.
        return area_start + ((absolute - area_start) / cluster_bytes + 1) * cluster_bytes;
    }
    // The end of the last byte recovery reads for the candidate.
    static std::uint64_t data_end(const RecoveryCandidate& c) {
        // With no chain, or a one-cluster chain, the data is one run from data_offset.
        if (c.cluster_offsets.size() < 2) return c.data_offset + c.size;
        // Chains can run backwards, so the highest end is kept. For example, size 1300 over
        // 512-byte clusters at 9000, 4000 and 7000 ends at 9512, 4512 and 7276, giving 9512.
        std::uint64_t end = 0, left = c.size;
        for (const std::uint64_t at : c.cluster_offsets) {
            const std::uint64_t piece = std::min<std::uint64_t>(left, c.cluster_size);
            if (piece == 0) break;
            end = std::max(end, at + piece);
            left -= piece;
        }
        return end;
    }
};

CutLayout cut_layout(const fs::path& image, std::uint64_t offset) {
    std::array<std::uint8_t, 512> boot{};
    OpenedImage opened(image);
    EXPECT_TRUE(read_exact(opened.source(), offset, boot));
    CutLayout l;
    l.offset = offset;
    // exFAT boot sectors carry "EXFAT" from byte 3; any other boot sector is read as FAT32.
    l.exfat = boot[3] == 'E';
    if (l.exfat) {
        // exFAT fields: FatOffset (80), ClusterHeapOffset (88), SectorsPerClusterShift (109),
        // ClusterCount (92) and the root cluster (96), all on 512-byte sectors. A shift of 3 gives
        // 4096-byte clusters.
        l.fat_offset = offset + 512ull * le32(boot, 80);
        l.area_start = offset + 512ull * le32(boot, 88);
        l.cluster_bytes = 512u << boot[109];
        l.area_end = l.area_start + std::uint64_t{l.cluster_bytes} * le32(boot, 92);
        l.root_folder = l.area_start + std::uint64_t{l.cluster_bytes} * (le32(boot, 96) - 2);
    } else {
        // FAT32 fields: reserved sectors (14), FAT count (16), sectors per FAT (36), sectors per
        // cluster (13) and total sectors (32), also on 512-byte sectors.
        const std::uint64_t first_data = le16(boot, 14) + boot[16] * std::uint64_t{le32(boot, 36)};
        l.fat_offset = offset + 512ull * le16(boot, 14);
        l.area_start = offset + 512 * first_data;
        l.cluster_bytes = 512u * boot[13];
        l.area_end = offset + 512ull * le32(boot, 32);
    }
    return l;
}

// An image cut short (an interrupted copy, an image of a dying card) is scanned as far as it
// goes: deleted files wholly inside come back byte for byte, the others are counted in the
// first warning, which names the missing range.
TEST(FsFixtures, CutRealImagesAreScannedAsFarAsTheyGo) {
    const fs::path dir = fixture_root;
    if (auto skip = test::build_fixtures("make_fat32_fixtures.sh", dir / "fat32")) GTEST_SKIP() << *skip;
    std::vector<std::pair<fs::path, std::uint64_t>> images = {{dir / "fat32/mbr.img", 1048576},
                                                              {dir / "fat32/super.img", 0}};
    // The exFAT image joins only when its fixtures build; without them the FAT32 images are still
    // cut.
    if (!test::build_fixtures("make_exfat_fixtures.sh", dir / "exfat")) images.emplace_back(dir / "exfat/exfat.img", 0);
    for (const auto& [path, offset] : images) {
        SCOPED_TRACE(path.filename().string());
        OpenedImage whole(path);
        const FileSystemScan reference = scan_one(whole.source(), whole.size(), offset);
        const CutLayout layout = cut_layout(path, offset);
        // At least five deleted files, so the per-file cuts fall across several of them.
        ASSERT_GE(reference.candidates.size(), 5u);
        ASSERT_LE(layout.area_end, whole.size());

        // Cuts right after the boot data, at the FAT's start and inside it, at the end of each
        // file's data and one byte before it, and one byte short of the volume's end.
        const std::uint64_t boot_end = offset + (layout.exfat ? 24 * 512 : 512);
        std::vector<std::pair<std::string, std::uint64_t>> cuts = {
            {"after the boot data", boot_end}, {"at the FAT's start", layout.fat_offset},
            {"inside the FAT", layout.fat_offset + 512}, {"one byte short", layout.area_end - 1}};
        for (const auto& c : reference.candidates) {
            // A cut at a file's data end keeps the file, while one byte earlier drops it. This
            // tests the boundary on both sides.
            cuts.emplace_back("at the end of " + c.name, CutLayout::data_end(c));
            cuts.emplace_back("one byte into " + c.name, CutLayout::data_end(c) - 1);
        }
        for (const auto& [what, cut] : cuts) {
            SCOPED_TRACE(what + " (" + std::to_string(cut) + ")");
            test::TempDir scratch;
            const fs::path cut_path = scratch / "cut.img";
            fs::copy_file(path, cut_path);
            // Truncating a fresh copy in a scratch folder leaves the fixture untouched for the
            // next cut.
            fs::resize_file(cut_path, cut);
            OpenedImage image(cut_path);
            // The table from one_partition still places the volume at full size, so it runs past
            // the cut.
            auto scans = scan_file_systems(image.source(), image.size(), one_partition(offset));
            ASSERT_TRUE(scans) << display_recovery_error(scans.error());
            ASSERT_EQ(scans->size(), 1u);
            const FileSystemScan& scan = (*scans)[0];

            std::vector<RecoveryCandidate> inside;
            std::uint64_t left_out = 0;
            for (const auto& c : reference.candidates) {
                // A candidate whose folder cluster is cut is neither listed nor counted as left
                // out.
                if (layout.entry_cluster_end(c) > cut) continue; // its entry is not read
                // Files whose data fits are expected back unchanged; the others only raise the
                // left-out count.
                if (CutLayout::data_end(c) <= cut) inside.push_back(c);
                else ++left_out;
            }
            // The comparison covers every field and the order, so the cut scan must report these
            // files just as the whole scan did.
            EXPECT_EQ(scan.candidates, inside);
            for (const auto& c : scan.candidates) {
                // The id's tail is unique per candidate, so recovered files never overwrite one
                // another.
                const fs::path out = scratch / ("recovered-" + c.id.substr(c.id.rfind(':') + 1));
                auto written = recover_candidate(image.source(), c, out);
                ASSERT_TRUE(written) << c.name << ": " << display_recovery_error(written.error());
                EXPECT_EQ(test::read_file(out), read_back(whole.source(), c)) << c.name;
            }
            ASSERT_FALSE(scan.warnings.empty());
            // The length runs from the cut to area_end. For example, a cut at 2000000 with
            // area_end 34603008 gives length=32603008.
            EXPECT_EQ(scan.warnings[0],
                      "Volume runs past the end of the image and was scanned only as far as the "
                      "image goes: missing byte range offset=" + std::to_string(cut) +
                          " length=" + std::to_string(layout.area_end - cut) +
                          "; deleted files left out because their data lies there: " +
                          std::to_string(left_out) + ".");
            // For cuts no more than one sector into the FAT, the root folder, which lies after the
            // FAT, reaches past the end.
            if (cut <= layout.fat_offset + 512) {
                ASSERT_GE(scan.warnings.size(), 2u);
                EXPECT_EQ(scan.warnings[1], "Folders read only in part because they reach past "
                                            "the end of the image: 1; files in the missing part "
                                            "are not listed.");
            }
            // The volume's own warnings follow unchanged.
            ASSERT_GE(scan.warnings.size(), reference.warnings.size());
            // The volume's own warnings must end the list in the same order, after any cut
            // warnings.
            EXPECT_TRUE(std::equal(reference.warnings.rbegin(), reference.warnings.rend(),
                                   scan.warnings.rbegin()));
        }
        // A boot sector cut short: the partition is listed, not scanned.
        test::TempDir scratch;
        fs::copy_file(path, scratch / "cut.img");
        // Cutting 100 bytes in leaves 412 bytes of the 512-byte boot sector missing.
        fs::resize_file(scratch / "cut.img", offset + 100);
        OpenedImage image(scratch / "cut.img");
        auto scans = scan_file_systems(image.source(), image.size(), one_partition(offset));
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        const FileSystemScan unscanned{
            1, FileSystemKind::Unknown, {}, {}, {},
            {"The boot sector runs past the end of the image and the partition was not scanned: "
             "missing byte range offset=" + std::to_string(offset + 100) + " length=412."}};
        // The partition is still listed, with kind Unknown, no candidates and only the not-scanned
        // warning.
        EXPECT_EQ(*scans, std::vector<FileSystemScan>{unscanned});
    }
}

// Cuts inside an exFAT volume's boot data and FAT, on its own (mkfs.exfat: FAT at 1 MiB, the
// root folder at cluster 5) and as a card's second partition: the volume says what is missing,
// and the card's FAT32 partition is scanned as from the whole card.
TEST(FsFixtures, CutExfatVolumesAndTheCardAroundThem) {
    const fs::path dir = fixture_root / "card";
    if (auto skip = test::build_fixtures("make_card_fixtures.sh", dir)) GTEST_SKIP() << *skip;
    // Both the FAT's start and the 64 MiB volume size are measured from the volume's start.
    constexpr std::uint64_t fat = 1048576;
    constexpr std::uint64_t volume_bytes = 64 * 1048576;
    const std::string exfat_texts[] = {
        "Complete preserved exFAT FAT chains are followed, including fragmented files.",
        "NoFatChain files and deleted files with cleared or incomplete FAT chains are recovered "
        "contiguously and remain an explicit limitation."};
    // Expected warnings for a cut past the boot regions: no file is left out, and one folder is
    // read in part, followed by the standing exFAT warnings.
    const auto scanned_in_part = [&](std::uint64_t cut, std::uint64_t end) {
        return std::vector<std::string>{
            "Volume runs past the end of the image and was scanned only as far as the image "
            "goes: missing byte range offset=" + std::to_string(cut) + " length=" +
                std::to_string(end - cut) + "; deleted files left out because their data lies "
                "there: 0.",
            "Folders read only in part because they reach past the end of the image: 1; files "
            "in the missing part are not listed.",
            exfat_texts[0], exfat_texts[1]};
    };
    // Expected single warning when a cut leaves the named boot data incomplete and the partition
    // is not scanned.
    const auto not_scanned = [](std::string_view what, std::uint64_t cut, std::uint64_t end) {
        return std::vector<std::string>{
            std::string(what) + " past the end of the image and the partition was not scanned: "
            "missing byte range offset=" + std::to_string(cut) + " length=" +
            std::to_string(end - cut) + "."};
    };
    struct Cut {
        const char* what;
        std::uint64_t at; // from the volume's start
        bool boot_sector, boot_regions;
    };
    // 6000 falls inside the 12288-byte boot regions. With the root at cluster 5 and 4-byte FAT
    // entries, fat + 20 stops just short of the root's entry and fat + 24 just past it. The two
    // cuts are expected to give the same result.
    const Cut cuts[] = {
        {"inside the boot sector", 100, true, false},
        {"inside the boot regions", 6000, false, true},
        {"at the end of the boot regions", 12288, false, false},
        {"at the FAT's start", fat, false, false},
        {"just before the root folder's FAT entry", fat + 20, false, false},
        {"just after it", fat + 24, false, false},
    };
    for (const std::string image_name : {"exfat64.img", "card.img"}) {
        const fs::path path = dir / image_name;
        // On the card, the exFAT volume starts at 42 MiB; exfat64.img is the bare volume.
        const std::uint64_t volume = image_name == "card.img" ? 42 * 1048576 : 0;
        OpenedImage whole_image(path);
        auto table = read_partition_table(whole_image.source(), whole_image.size(), 512);
        ASSERT_TRUE(table);
        auto whole = scan_file_systems(whole_image.source(), whole_image.size(), *table);
        ASSERT_TRUE(whole) << display_recovery_error(whole.error());
        // The card has two partitions with the exFAT one last; the bare image has only exFAT.
        ASSERT_EQ(whole->size(), image_name == "card.img" ? 2u : 1u);
        EXPECT_EQ(whole->back().warnings, (std::vector<std::string>{exfat_texts[0], exfat_texts[1]}));
        if (image_name == "card.img") {
            ASSERT_EQ(whole->front().candidates.size(), 2u);
        }
        for (const auto& c : cuts) {
            SCOPED_TRACE(image_name + " cut " + c.what);
            const std::uint64_t cut = volume + c.at;
            test::TempDir scratch;
            fs::copy_file(path, scratch / "cut.img");
            fs::resize_file(scratch / "cut.img", cut);
            OpenedImage image(scratch / "cut.img");
            // The whole image's partition table is reused, so each partition keeps its full size
            // whatever the cut.
            auto scans = scan_file_systems(image.source(), image.size(), *table);
            ASSERT_TRUE(scans) << display_recovery_error(scans.error());
            ASSERT_EQ(scans->size(), whole->size());
            const FileSystemScan& exfat = scans->back();
            // No cut here reaches any file, so no candidate is expected.
            EXPECT_TRUE(exfat.candidates.empty());
            if (c.boot_sector) {
                EXPECT_EQ(exfat.kind, FileSystemKind::Unknown);
                EXPECT_EQ(exfat.warnings, not_scanned("The boot sector runs", cut, volume + 512));
            } else if (c.boot_regions) {
                EXPECT_EQ(exfat.kind, FileSystemKind::Exfat);
                // When the boot regions cannot be read in full, validation stays at its default.
                EXPECT_EQ(exfat.validation, BootValidation{});
                EXPECT_EQ(exfat.warnings,
                          not_scanned("The exFAT boot regions run", cut, volume + 12288));
            } else {
                EXPECT_EQ(exfat.kind, FileSystemKind::Exfat);
                EXPECT_EQ(exfat.validation, (BootValidation{true, true, false}));
                EXPECT_EQ(exfat.warnings, scanned_in_part(cut, volume + volume_bytes));
            }
            if (image_name == "card.img") {
                // Every cut lies past the first partition, so its scan must match the whole card's
                // scan exactly.
                EXPECT_EQ(scans->front(), whole->front());
                if (have_sleuthkit()) {
                    // The first partition begins at 1 MiB, so fls reads it at sector 2048.
                    EXPECT_EQ(sightings(scans->front()),
                              sleuthkit_deleted(scratch / "cut.img", 1048576, false));
                }
            }
        }
    }
}

TEST(FsFixtures, ForensicsSamples) {
    for (const std::string kind : {"vfat", "exfat"}) {
        SCOPED_TRACE(kind);
        const fs::path packed = "/usr/share/forensics-samples/fs." + kind + ".xz";
        // GTEST_SKIP returns from the whole test, so a missing vfat package also skips the exfat
        // pass.
        if (!fs::exists(packed)) GTEST_SKIP() << "forensics-samples-" << kind << " is not installed";
        const fs::path image_path = fixture_root / ("forensics-" + kind + ".img");
        if (!fs::exists(image_path)) {
            fs::create_directories(fixture_root);
            // Unpacking to a .tmp name and renaming ensures an interrupted unpack never leaves a
            // partial image that a later run would take as finished.
            ASSERT_EQ(run_command("xz -dc " + shell_quote(packed.string()) + " > " +
                                  shell_quote(image_path.string() + ".tmp") + " && mv " +
                                  shell_quote(image_path.string() + ".tmp") + " " +
                                  shell_quote(image_path.string())).status, 0);
        }
        OpenedImage image(image_path);
        // Both sample images hold their volume at sector 2048.
        const FileSystemScan scan = scan_one(image.source(), image.size(), 2048 * 512);
        EXPECT_EQ(scan.kind, kind == "vfat" ? FileSystemKind::Fat32 : FileSystemKind::Exfat);
        for (const auto& c : scan.candidates) {
            // A name containing "deleted." fails as a file inside a deleted folder, which
            // sleuthkit_deleted also leaves out.
            EXPECT_EQ(c.name.find("deleted."), std::string::npos) << "inside a deleted folder";
        }
        if (have_sleuthkit()) {
            // The exFAT flag limits Sleuth Kit's list to the root, matching what the exFAT scan
            // reports.
            EXPECT_EQ(sightings(scan), sleuthkit_deleted(image_path, 2048 * 512, kind == "exfat"));
        }
    }
}

} // namespace
} // namespace kestrel::core

#endif
