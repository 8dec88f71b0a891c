#include <gtest/gtest.h>

#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/scan.hpp"
#include "support/fs_images.hpp"
#include "support/sparse_images.hpp"

namespace kestrel::core {
namespace {

using test::CraftedFat32;
using test::OpenedImage;

PartitionTable whole(std::uint64_t start_lba = 0) {
    return PartitionTable{PartitionScheme::SuperFloppy, 512, {{1, start_lba, 0, {}, {}, {}}}};
}

std::vector<RecoveryCandidate> scan_candidates(const std::vector<std::uint8_t>& bytes) {
    OpenedImage image(bytes);
    auto scans = scan_file_systems(image.source(), image.size(), whole());
    if (!scans || scans->size() != 1) {
        ADD_FAILURE() << (scans ? "scan count" : display_recovery_error(scans.error()));
        return {};
    }
    return (*scans)[0].candidates;
}

std::string scan_error(const std::vector<std::uint8_t>& bytes, const PartitionTable& table) {
    OpenedImage image(bytes);
    auto scans = scan_file_systems(image.source(), image.size(), table);
    return scans ? "ok" : display_recovery_error(scans.error());
}

TEST(Fat32Walk, DepthLimitAndAncestorLinks) {
    CraftedFat32 v;
    // Cluster 2 is the root; clusters 3..36 are 34 nested folders; each holds one deleted file.
    for (std::uint32_t c = 2; c <= 36; ++c) {
        std::size_t j = 0;
        if (c > 2) {
            v.short_entry(c, j++, ".          ", 0x10, c, 0);
            v.short_entry(c, j++, "..         ", 0x10, c == 3 ? 0 : c - 1, 0);
        }
        v.short_entry(c, j++, "\xE5" "ILE    TXT", 0x20, 100 + c, 10);
        if (c < 36) v.short_entry(c, j++, "SUB        ", 0x10, c + 1, 0);
        v.short_entry(c, j++, "BACK       ", 0x10, 2, 0); // back to the root
        v.fat(c, 0x0FFFFFFF);
    }
    const auto found = scan_candidates(v.bytes);
    // Root (depth 0) and folders at depths 1..32, each once.
    ASSERT_EQ(found.size(), 33u);
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].first_cluster, 102 + k);
        EXPECT_EQ(found[k].name, "_ILE.TXT");
        EXPECT_EQ(found[k].id, "fat32:1:" + std::to_string(v.entry_at(static_cast<std::uint32_t>(2 + k), k == 0 ? 0 : 2)));
    }
}

TEST(Fat32Walk, LongNameSlotRunLimit) {
    for (const std::size_t length : {250u, 265u}) {
        CraftedFat32 v;
        v.fat(2, 3), v.fat(3, 0x0FFFFFFF); // the run crosses into the second cluster
        const std::string name(length, 'n');
        auto slots = test::lfn_units(name);
        std::array<std::uint8_t, 11> raw{};
        std::memcpy(raw.data(), "NNNNNN~1TXT", 11);
        const std::uint8_t sum = short_name_checksum(raw);
        for (std::size_t k = 0; k < slots.size(); ++k) {
            v.slot(2, k, sum, slots[slots.size() - 1 - k]);
        }
        v.short_entry(2, slots.size(), "\xE5NNNNN~1TXT", 0x20, 10, 10);
        const auto found = scan_candidates(v.bytes);
        ASSERT_EQ(found.size(), 1u);
        if (length == 250) {
            EXPECT_EQ(slots.size(), 20u);
            EXPECT_EQ(found[0].name, name);
            ASSERT_FALSE(found[0].validation_notes.empty());
            EXPECT_EQ(found[0].validation_notes.back(),
                      "삭제된 FAT32 긴 파일명 엔트리의 구조가 일관되고 공유 체크섬이 남은 "
                      "short-name 바이트와 모순되지 않습니다.");
        } else {
            EXPECT_EQ(slots.size(), 21u);
            EXPECT_EQ(found[0].name, "_NNNNN~1.TXT");
            EXPECT_EQ(found[0].validation_notes.size(), 2u); // scoring notes only
        }
    }
}

TEST(Fat32Walk, FileChains) {
    CraftedFat32 v;
    struct File {
        const char* name;
        std::uint32_t start, size;
        std::vector<std::uint64_t> offsets;
        Recoverability how;
    };
    const auto at = [&](std::uint32_t c) { return std::uint64_t{v.entry_at(c, 0)}; };
    v.fat(10, 11), v.fat(11, 10);     // loop
    v.fat(20, 21), v.fat(21, 0x0FFFFFFF);
    v.fat(30, 0x0FFFFFFF);             // one cluster
    v.fat(40, 5000);                   // points past the volume
    v.fat(50, 0x0FFFFFF7);             // bad cluster
    const File files[] = {
        {"\xE5" "OOP    BIN", 10, 3 * 512, {}, Recoverability::ContiguousLikely},
        {"\xE5" "WO     BIN", 20, 1000, {at(20), at(21)}, Recoverability::FatChain},
        {"\xE5" "NE     BIN", 30, 1, {at(30)}, Recoverability::ContiguousLikely},
        {"\xE5" "AST    BIN", 40, 600, {}, Recoverability::ContiguousLikely},
        {"\xE5" "AD     BIN", 50, 100, {at(50)}, Recoverability::ContiguousLikely},
        {"\xE5" "ERO    BIN", 60, 0, {}, Recoverability::ContiguousLikely}, // size 0: none
    };
    for (std::size_t j = 0; j < std::size(files); ++j) {
        v.short_entry(2, j, files[j].name, 0x20, files[j].start, files[j].size);
    }
    const auto found = scan_candidates(v.bytes);
    ASSERT_EQ(found.size(), 5u);
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].first_cluster, files[k].start);
        EXPECT_EQ(found[k].data_offset, at(files[k].start));
        EXPECT_EQ(found[k].cluster_offsets, files[k].offsets) << k;
        EXPECT_EQ(found[k].recoverability, files[k].how) << k;
        EXPECT_EQ(found[k].cluster_size, 512u);
        EXPECT_EQ(found[k].size, files[k].size);
    }
}

TEST(Fat32Walk, DirectoryEndsAtZeroEntry) {
    CraftedFat32 v;
    v.fat(2, 5), v.fat(5, 0x0FFFFFFF);
    v.short_entry(5, 0, "\xE5" "ATER   BIN", 0x20, 9, 10); // in a later cluster
    EXPECT_TRUE(scan_candidates(v.bytes).empty());
    v.short_entry(2, 0, "\xE5" "ABEL      ", 0x08, 0, 0);
    v.short_entry(2, 1, "\xE5" "IR        ", 0x10, 12, 512); // deleted folder
    for (std::size_t j = 2; j < 16; ++j) v.short_entry(2, j, "KEEP    TXT", 0x20, 8, 10);
    ASSERT_EQ(scan_candidates(v.bytes).size(), 1u);
    EXPECT_EQ(scan_candidates(v.bytes)[0].name, "_ATER.BIN");
}

TEST(Fat32Walk, BootAndRangeFailures) {
    const auto with = [](auto edit) {
        CraftedFat32 v;
        edit(v);
        return v.bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"1024-byte sectors, 3 per cluster",
         with([](CraftedFat32& v) { store_le<std::uint16_t>(v.bytes, 11, 1024), v.bytes[13] = 3; }),
         "invalid structure: invalid FAT32 BPB"},
        {"no FATs", with([](CraftedFat32& v) { v.bytes[16] = 0; }),
         "invalid structure: invalid FAT32 BPB"},
        {"data area before its start",
         with([](CraftedFat32& v) { store_le<std::uint32_t>(v.bytes, 32, 39); }),
         "invalid structure: FAT32 data area underflow"},
        {"data area one byte past the image: scanned as far as it goes",
         with([](CraftedFat32& v) { v.bytes.pop_back(); }), "ok"},
        {"root beyond the last cluster: empty chain, nothing read",
         with([](CraftedFat32& v) { store_le<std::uint32_t>(v.bytes, 44, 500); }), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_error(c.bytes, whole()), c.error) << c.what;
    }
    // 4,096-byte sectors and 64 per cluster pass the boot checks.
    CraftedFat32 big;
    store_le<std::uint16_t>(big.bytes, 11, 4096);
    big.bytes[13] = 64;
    store_le<std::uint16_t>(big.bytes, 14, 1);
    store_le<std::uint32_t>(big.bytes, 36, 1);
    store_le<std::uint32_t>(big.bytes, 32, 2 + 64);
    big.bytes.resize(2 * 4096 + 64 * 4096);
    EXPECT_EQ(scan_error(big.bytes, whole()), "ok");
}

TEST(Fat32Walk, PartitionsInOrderAllOrNothing) {
    CraftedFat32 good;
    good.short_entry(2, 0, "\xE5" "NE     BIN", 0x20, 3, 10);
    CraftedFat32 bad;
    bad.short_entry(2, 0, "\xE5" "AR     BIN", 0x20, 900, 10);
    std::vector<std::uint8_t> bytes(1024 * 512);
    std::copy(good.bytes.begin(), good.bytes.end(), bytes.begin() + 512 * 512);
    const std::uint64_t end_lba = bytes.size() / 512;
    PartitionTable table{PartitionScheme::Mbr, 512,
                         {{2, 512, 240, {}, {}, {}},
                          {1, 0, 1, {}, {}, {}},
                          {3, end_lba, 1, {}, {}, {}},
                          {4, end_lba + 100, 1, {}, {}, {}}}};
    {
        OpenedImage image(bytes);
        auto scans = scan_file_systems(image.source(), image.size(), table);
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        ASSERT_EQ(scans->size(), 4u); // the two at or past the end only carry a warning
        EXPECT_EQ((*scans)[0].partition_index, 2u);
        EXPECT_EQ((*scans)[0].kind, FileSystemKind::Fat32);
        EXPECT_EQ((*scans)[0].label, "CRAFTED");
        EXPECT_EQ((*scans)[0].validation, BootValidation{});
        EXPECT_EQ((*scans)[0].warnings.size(), 4u);
        EXPECT_EQ((*scans)[0].candidates.at(0).id, "fat32:2:" + std::to_string(512 * 512 + 40 * 512));
        const FileSystemScan unknown{1, FileSystemKind::Unknown, {}, {}, {}, {"FAT32/exFAT signature not found"}};
        EXPECT_EQ((*scans)[1], unknown);
        for (const std::uint32_t k : {2u, 3u}) {
            const FileSystemScan beyond{k + 1, FileSystemKind::Unknown, {}, {}, {},
                                        {"Partition starts beyond the end of the image and was not scanned."}};
            EXPECT_EQ((*scans)[k], beyond);
        }
    }
    // A partition one sector before the end is read; a later failing one discards everything.
    table.partitions[2].start_lba = end_lba - 1;
    bad.bytes[16] = 0;
    std::copy(bad.bytes.begin(), bad.bytes.begin() + 512, bytes.end() - 512);
    EXPECT_EQ(scan_error(bytes, table), "invalid structure: invalid FAT32 BPB");
}

// Entries that start on one sector name one volume: it is scanned once, by the first of them.
// Entries that only overlap start on other sectors and are other volumes (a hybrid stick's EFI
// volume inside its whole-image entry).
TEST(Fat32Walk, PartitionsStartingTogetherAreOneVolume) {
    CraftedFat32 v;
    v.short_entry(2, 0, "\xE5" "NE     BIN", 0x20, 3, 10);
    std::vector<std::uint8_t> bytes(1024 * 512);
    std::copy(v.bytes.begin(), v.bytes.end(), bytes.begin() + 512 * 512);
    const PartitionTable table{PartitionScheme::Mbr, 512,
                               {{1, 0, 1024, {}, {}, {}},
                                {2, 512, 240, {}, {}, {}},
                                {3, 512, 512, {}, {}, {}},
                                {4, 0, 1, {}, {}, {}}}};
    OpenedImage image(bytes);
    auto scans = scan_file_systems(image.source(), image.size(), table);
    ASSERT_TRUE(scans) << display_recovery_error(scans.error());
    ASSERT_EQ(scans->size(), 4u);
    const auto again = [](std::uint32_t index, const char* first) {
        return FileSystemScan{index, FileSystemKind::Unknown, {}, {}, {},
                              {std::string("Partition starts at the same sector as partition ") +
                               first + " and was not scanned again."}};
    };
    const FileSystemScan unknown{1, FileSystemKind::Unknown, {}, {}, {}, {"FAT32/exFAT signature not found"}};
    EXPECT_EQ((*scans)[0], unknown);
    EXPECT_EQ((*scans)[1].kind, FileSystemKind::Fat32);
    ASSERT_EQ((*scans)[1].candidates.size(), 1u);
    EXPECT_EQ((*scans)[1].candidates[0].id, "fat32:2:" + std::to_string(512 * 512 + 40 * 512));
    EXPECT_EQ((*scans)[2], again(3, "2"));
    EXPECT_EQ((*scans)[3], again(4, "1"));
    // A resume compares each volume's structures once too.
    PartitionTable distinct = table;
    distinct.partitions.resize(2);
    EXPECT_EQ(volume_structure_offsets(image.source(), image.size(), table),
              volume_structure_offsets(image.source(), image.size(), distinct));
}

// Folder bytes are given to the first partition that reads them: ranges that only touch are
// other bytes, any shared byte is refused, and ranges kept as one still refuse each byte.
TEST(FolderReads, TouchingRangesAreReadSharedBytesAreNot) {
    struct Step {
        std::uint64_t offset, length;
        std::uint32_t partition;
        std::optional<std::uint32_t> read_by;
    };
    const Step steps[] = {
        {100, 50, 1, {}}, {150, 50, 2, {}}, {50, 50, 3, {}},
        {149, 1, 4, 1},   {150, 1, 4, 2},   {0, 51, 4, 3},
        {60, 10, 4, 3},   {0, 1000, 4, 3},  {199, 10, 4, 2},
        {200, 10, 1, {}}, {210, 10, 1, {}}, {205, 1, 4, 1},
        {219, 1, 4, 1},   {220, 1, 4, {}},  {UINT64_MAX - 1, 9, 5, {}},
    };
    FolderReads reads;
    for (const Step& step : steps) {
        EXPECT_EQ(reads.take(step.offset, step.length, step.partition), step.read_by)
            << step.offset << "+" << step.length;
    }
}

// Boot sectors of a hostile table on sectors after `v`'s own at `base`: each one's reserved
// sectors end where `v`'s do, so all of them share its FAT and data area.
struct VolumesSharingOneDataArea {
    static constexpr std::uint64_t base = 64;
    std::vector<std::uint8_t> bytes;

    explicit VolumesSharingOneDataArea(const CraftedFat32& v) : bytes(base * 512 + v.bytes.size()) {
        std::copy(v.bytes.begin(), v.bytes.end(), bytes.begin() + base * 512);
    }
    // A boot sector `k` sectors after `v`'s, whose root folder starts at `root`.
    void boot(const CraftedFat32& v, std::uint32_t k, std::uint32_t root) {
        const std::span<std::uint8_t> sector(bytes.data() + (base + k) * 512, 512);
        std::copy(v.bytes.begin(), v.bytes.begin() + 512, sector.begin());
        store_le<std::uint16_t>(sector, 14, static_cast<std::uint16_t>(CraftedFat32::reserved - k));
        store_le<std::uint32_t>(sector, 32, CraftedFat32::first_data + v.clusters - k);
        store_le<std::uint32_t>(sector, 44, root);
    }
    // The candidates' names and the warnings after the four every FAT32 scan has, of each volume.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>
    listed(const std::vector<std::uint32_t>& starts) {
        PartitionTable table{PartitionScheme::Mbr, 512, {}};
        for (const std::uint32_t k : starts) {
            const auto index = static_cast<std::uint32_t>(table.partitions.size() + 1);
            table.partitions.push_back({index, base + k, 1, {}, {}, {}});
        }
        OpenedImage image(bytes);
        auto scans = scan_file_systems(image.source(), image.size(), table);
        EXPECT_TRUE(scans) << display_recovery_error(scans.error());
        std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> out;
        for (const FileSystemScan& scan : scans ? *scans : std::vector<FileSystemScan>{}) {
            EXPECT_EQ(scan.kind, FileSystemKind::Fat32);
            auto& [names, warnings] = out.emplace_back();
            for (const RecoveryCandidate& c : scan.candidates) {
                names.push_back(c.name);
            }
            warnings.assign(scan.warnings.begin() +
                                std::min<std::ptrdiff_t>(4, std::ssize(scan.warnings)),
                            scan.warnings.end());
        }
        return out;
    }
};

const std::string read_by_partition_1 =
    "Folder sectors that partition 1 already read were not read again.";

// Partitions that start on other sectors but whose boot sectors all lead to one root folder: the
// first lists its files, the others read none of it again and say so.
TEST(Fat32Walk, VolumesSharingARootFolderListItOnce) {
    CraftedFat32 v;
    v.short_entry(2, 0, "\xE5NE     BIN", 0x20, 10, 100);
    v.short_entry(2, 1, "\xE5WO     BIN", 0x20, 11, 100);
    VolumesSharingOneDataArea card(v);
    for (std::uint32_t k = 1; k < 4; ++k) {
        card.boot(v, k, 2);
    }
    using Listed = std::pair<std::vector<std::string>, std::vector<std::string>>;
    const Listed first{{"_NE.BIN", "_WO.BIN"}, {}};
    const Listed again{{}, {read_by_partition_1}};
    EXPECT_EQ(card.listed({0, 1, 2, 3}), (std::vector<Listed>{first, again, again, again}));
    // Whichever entry comes first in the table reads the folder.
    EXPECT_EQ(card.listed({3, 0}), (std::vector<Listed>{first, again}));
}

// Two volumes with roots of their own that both lead into one folder: its files are listed once,
// by the volume that read it first; each root's own files are listed by its volume.
TEST(Fat32Walk, VolumesSharingASubfolderListItOnce) {
    CraftedFat32 v;
    v.short_entry(2, 0, "SUB        ", 0x10, 5, 0);
    v.short_entry(2, 1, "\xE5NE     BIN", 0x20, 10, 100);
    v.short_entry(3, 0, "\xE5WO     BIN", 0x20, 11, 100);
    v.short_entry(3, 1, "SUB        ", 0x10, 5, 0);
    v.short_entry(5, 0, "\xE5HREE   BIN", 0x20, 12, 100);
    v.fat(3, 0x0FFFFFFF);
    v.fat(5, 0x0FFFFFFF);
    VolumesSharingOneDataArea card(v);
    card.boot(v, 1, 3);
    using Listed = std::pair<std::vector<std::string>, std::vector<std::string>>;
    EXPECT_EQ(card.listed({0, 1}), (std::vector<Listed>{{{"_HREE.BIN", "_NE.BIN"}, {}},
                                                        {{"_WO.BIN"}, {read_by_partition_1}}}));
}

// A volume cut short by the image's end: folders and files are read up to it, and what lies
// past it is counted in the first warnings. The file reads are checked against the source: a
// read past the end would make a short read, which ends the scan.
TEST(Fat32Walk, VolumeCutByTheImageEnd) {
    CraftedFat32 v;
    // Root: clusters 2 then 20. Cluster 2 lists A (cluster 5, inside), B (clusters 11-12, the
    // last past the cut), C (chain 9 -> 30, 30 past the cut) and D (chain 3 -> 4).
    v.fat(2, 20);
    v.fat(20, 0x0FFFFFFF);
    v.short_entry(2, 0, "\xE5" "        A  ", 0x20, 5, 300);
    v.short_entry(2, 1, "\xE5" "        B  ", 0x20, 11, 1000);
    v.short_entry(2, 2, "\xE5" "        C  ", 0x20, 9, 1000);
    v.fat(9, 30);
    v.fat(30, 0x0FFFFFFF);
    v.short_entry(2, 3, "\xE5" "        D  ", 0x20, 3, 1000);
    v.fat(3, 4);
    v.fat(4, 0x0FFFFFFF);
    for (std::size_t j = 4; j < 16; ++j) v.short_entry(2, j, "LIVE    TXT", 0x20, 0, 0);
    v.short_entry(20, 0, "\xE5" "        E  ", 0x20, 12, 10);
    const std::uint64_t cut = v.entry_at(12, 0); // clusters 2..11 inside
    const std::uint64_t volume_end = v.bytes.size();
    v.bytes.resize(cut);
    OpenedImage image(v.bytes);
    auto scans = scan_file_systems(image.source(), image.size(), whole());
    ASSERT_TRUE(scans) << display_recovery_error(scans.error());
    const FileSystemScan& scan = scans->at(0);
    std::vector<std::string> names;
    for (const auto& c : scan.candidates) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"_.A", "_.D"}));
    ASSERT_EQ(scan.warnings.size(), 6u);
    EXPECT_EQ(scan.warnings[0],
              "Volume runs past the end of the image and was scanned only as far as the image "
              "goes: missing byte range offset=" +
                  std::to_string(cut) + " length=" + std::to_string(volume_end - cut) +
                  "; deleted files left out because their data lies there: 2.");
    EXPECT_EQ(scan.warnings[1], "Folders read only in part because they reach past the end of "
                                "the image: 1; files in the missing part are not listed.");
    EXPECT_EQ(scan.warnings[2].rfind("Deleted FAT32 long-file-name entries", 0), 0u);
}

// Over 65,536 clusters: a deleted entry past cluster 65,536, then a deleted file whose stored
// high word is 0, which the rebuild moves 65,536 clusters on. The stored cluster is kept only
// where its content is the kind the name promises and the moved one's is not.
TEST(Fat32Walk, RebuiltStartThatItsOwnContentContradicts) {
    constexpr std::uint32_t stored = 200;
    constexpr std::uint32_t moved = stored + 0x10000;
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'};
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    struct Case {
        const char* what;
        const char* name11;
        std::vector<std::uint8_t> at_stored, at_moved;
        std::uint32_t start;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"only the stored cluster holds the named kind", "\xE5" "HOTO   JPG", jpeg, {}, stored, 60},
        {"the moved one holds another kind", "\xE5" "HOTO   JPG", jpeg, png, stored, 60},
        {"only the moved one holds the named kind", "\xE5" "HOTO   JPG", {}, jpeg, moved, 60},
        {"both hold it", "\xE5" "HOTO   JPG", jpeg, jpeg, moved, 60},
        {"neither holds it", "\xE5" "HOTO   JPG", {}, {}, moved, 35},
        {"the stored one holds another kind", "\xE5" "HOTO   PNG", jpeg, {}, moved, 35},
        {"a name of no kind", "\xE5" "OTES   BIN", jpeg, {}, moved, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Fat32Image v(70000);
        v.entry(2, 0, "\xE5" "ATER   BIN", 0x20, 0x10000 + 100, 3 * 512);
        v.entry(2, 1, c.name11, 0x20, stored, 1000);
        v.image.put(v.entry_at(stored, 0), c.at_stored);
        v.image.put(v.entry_at(moved, 0), c.at_moved);
        test::TempDir dir;
        v.image.write(dir / "image.img");
        OpenedImage image(dir / "image.img");
        auto scans = scan_file_systems(image.source(), image.size(), whole());
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        const auto& found = scans->at(0).candidates;
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].first_cluster, 0x10000u + 100);
        EXPECT_EQ(found[1].first_cluster, c.start);
        EXPECT_EQ(found[1].data_offset, v.entry_at(c.start, 0));
        EXPECT_EQ(found[1].confidence_score, c.score);
    }
}

TEST(Fat32Walk, CachedFatReadsMatchSingleReads) {
    // An image ending inside a FAT block: every entry near the end, cached or not, reads alike.
    std::vector<std::uint8_t> bytes(64 * 1024 + 70);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    OpenedImage image(bytes);
    FatEntryReader cached(image.source());
    for (std::uint64_t at = 64 * 1024 - 8; at < bytes.size() + 8; ++at) {
        FatEntryReader fresh(image.source());
        std::uint8_t raw[4] = {};
        auto direct = read_exact(image.source(), at, raw);
        auto via_cache = cached.read(at);
        ASSERT_EQ(direct.has_value(), via_cache.has_value()) << at;
        if (direct) {
            EXPECT_EQ(*via_cache, le32(raw, 0));
        } else {
            EXPECT_EQ(via_cache.error(), direct.error()) << at;
        }
    }
}

} // namespace
} // namespace kestrel::core
