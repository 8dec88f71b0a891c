// exFAT root folders made by hand: which deleted entry sets the scan offers as files.
#include "kestrel/core/partition.hpp"
#include "kestrel/core/scan.hpp"
#include "support/fs_images.hpp"
#include "support/sparse_images.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::core {
namespace {

using test::ExfatImage;

// Ids and names of the candidates of the image's one volume.
std::vector<std::pair<std::string, std::string>> listed(const test::ExfatImage& v) {
    // The crafted image is written to a temporary file, its partition table is read with 512-byte
    // sectors, and the result is scanned. The (id, name) pairs come back in scan order, so callers
    // compare order as well as content.
    test::TempDir dir;
    v.image.write(dir / "exfat.img");
    test::OpenedImage image(dir / "exfat.img");
    const auto table = read_partition_table(image.source(), image.size(), 512);
    EXPECT_TRUE(table);
    const auto scans = scan_file_systems(image.source(), image.size(), *table);
    EXPECT_TRUE(scans) << display_recovery_error(scans.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : scans->at(0).candidates) {
        out.emplace_back(c.id, c.name);
    }
    return out;
}

// Only the File entry's attribute word changes between cases, and bit 0x0010 decides the outcome.
// Each value with that bit set (0x0010, 0x0030, 0xFFFF) is dropped. Each value without it, even
// 0xFFC0 with every reserved bit set, is listed.
TEST(ExfatScan, DeletedFoldersAreNotOfferedAsFiles) {
    struct Case {
        const char* what;
        std::uint16_t attributes; // of the first set's File entry
        bool listed;
    };
    const Case cases[] = {
        {"no attributes", 0x0000, true},
        {"archive", 0x0020, true},
        {"read-only, hidden, system", 0x0007, true},
        {"reserved bits", 0xFFC0, true},
        {"folder", 0x0010, false},
        {"archived folder", 0x0030, false},
        {"folder with every other bit", 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh image, so one case's entry sets never carry over into the next.
        test::ExfatImage v(16, 2);
        const std::uint64_t root = v.cluster_at(2);
        // The set under test starts at entry 0 and next.txt at entry 3. next.txt is expected in
        // every case, which shows that refusing a set does not end the folder walk.
        v.file_set(root, 0, 0x05, 2, 4, 32768, "test", c.attributes);
        v.file_set(root, 3, 0x05, 2, 6, 100, "next.txt", 0x0020);
        // The id's last field grows by 32 bytes per entry index, so the set at entry 3 is
        // exfat:1:96 and the one at entry 0 is exfat:1:0.
        std::vector<std::pair<std::string, std::string>> expected = {{"exfat:1:96", "next.txt"}};
        if (c.listed) {
            expected.insert(expected.begin(), {"exfat:1:0", "test"});
        }
        EXPECT_EQ(listed(v), expected);
    }
}

// A FAT after the heap, cut by the image's end: the root folder is read as far as the image
// holds its FAT entries, and a file whose chain may go on in the missing part is left out
// rather than read as one run.
// An exFAT volume and a FAT32 boot sector inside it whose first data cluster is the exFAT root
// folder's first sector: whichever partition comes first in the table reads the folder, the
// other one does not read it again.
TEST(ExfatScan, RootFolderThatAnotherVolumeReadIsNotReadAgain) {
    ExfatImage v(16, 4);
    const std::uint64_t root = v.cluster_at(4);
    v.file_set(root, 0, 0x05, 2, 6, 1000, "a.txt");
    constexpr std::uint64_t fat32_start = 100;
    const std::uint64_t boot = fat32_start * 512;
    // The reserved count makes the FAT32 data area begin on the exFAT root's sector. The start is
    // sector 100, plus (root / 512 − 101) reserved sectors, plus one FAT of one sector, which
    // gives root / 512, and cluster 2 (offset 44) is the first data cluster.
    const auto reserved = static_cast<std::uint16_t>(root / 512 - fat32_start - 1);
    v.image.le<std::uint16_t>(boot + 11, 512);
    v.image.sector(fat32_start)[13] = 1;
    v.image.le<std::uint16_t>(boot + 14, reserved);
    v.image.sector(fat32_start)[16] = 1;
    // The total sector count covers the reserved area, the single FAT sector and 64 data sectors.
    v.image.le<std::uint32_t>(boot + 32, reserved + 1u + 64u);
    v.image.le<std::uint32_t>(boot + 36, 1);
    v.image.le<std::uint32_t>(boot + 44, 2);
    v.image.put(boot + 82, "FAT32   ");
    test::TempDir dir;
    v.image.write(dir / "card.img");
    test::OpenedImage image(dir / "card.img");
    const std::string read_by_1 =
        "Folder sectors that partition 1 already read were not read again.";
    struct Case {
        const char* what;
        std::uint64_t first_start, second_start;
        std::size_t first_listed; // the second volume lists nothing
    };
    // When exFAT reads first it lists a.txt; when FAT32 reads first it lists nothing from those
    // bytes. In both orders the second volume finds the folder's sectors already taken and lists
    // nothing.
    const Case cases[] = {{"exFAT first", 0, fat32_start, 1}, {"FAT32 first", fat32_start, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PartitionTable table{
            PartitionScheme::Mbr,
            512,
            {{1, c.first_start, 1, {}, {}, {}}, {2, c.second_start, 1, {}, {}, {}}}};
        const auto scans = scan_file_systems(image.source(), image.size(), table);
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        ASSERT_EQ(scans->size(), 2u);
        const auto warned = [&](const FileSystemScan& scan) {
            return std::count(scan.warnings.begin(), scan.warnings.end(), read_by_1);
        };
        EXPECT_EQ((*scans)[0].candidates.size(), c.first_listed);
        EXPECT_EQ(warned((*scans)[0]), 0);
        EXPECT_EQ((*scans)[1].candidates.size(), 0u);
        EXPECT_EQ(warned((*scans)[1]), 1);
    }
}

TEST(ExfatScan, FatAfterTheHeapCutByTheImageEnd) {
    constexpr std::uint32_t clusters = 16;
    // The FAT is placed clusters × 64 sectors past heap_start, after the heap, so truncating the
    // file cuts the FAT while the heap stays whole.
    const std::uint32_t fat_sector = ExfatImage::heap_start + clusters * 64;
    ExfatImage v(clusters, 2, fat_sector);
    v.fat(2, 3), v.fat(3, 0xFFFFFFFF);     // the root: clusters 2 and 3
    v.fat(4, 5), v.fat(5, 0xFFFFFFFF);     // two.bin
    v.fat(8, 0xFFFFFFFF);                  // one.bin
    v.file_set(v.cluster_at(2), 0, 0x05, 2, 4, 40000, "two.bin");
    v.file_set(v.cluster_at(2), 3, 0x05, 2, 8, 100, "one.bin");
    v.file_set(v.cluster_at(2), 6, 0x05, 2, 10, 40000, "run.bin");
    v.image.sector((v.cluster_at(2) + 7 * 32) / 512)[(7 * 32 + 1) % 512] = 0x03; // NoFatChain
    // Every remaining entry of the root's first cluster is marked in use, so the walk goes on into
    // cluster 3, where later.bin sits, instead of stopping at an empty entry.
    for (std::uint64_t i = 9; i < ExfatImage::cluster_bytes / 32; ++i) {
        v.image.sector((v.cluster_at(2) + 32 * i) / 512)[32 * i % 512] = 0x20; // no entry set
    }
    v.file_set(v.cluster_at(3), 0, 0x05, 2, 12, 100, "later.bin");
    const std::uint64_t fat = std::uint64_t{fat_sector} * 512;
    // The value end is the byte just past the last FAT entry, at 4 bytes per entry for clusters 0
    // to 17 (clusters + 2), so end = fat + 72.
    const std::uint64_t end = fat + 4 * (clusters + 2);
    struct Case {
        const char* what;
        std::uint64_t cut;
        std::vector<std::string> names;
        std::uint64_t left_out;
        bool root_cut;
    };
    // Cluster n's entry sits at fat + 4n. A cut at fat + 8 removes cluster 2's entry, so only the
    // root's first cluster is read. At fat + 12, the entry 2→3 survives and cluster 3 is still
    // read, but the root still counts as cut. two.bin (cluster 4, 40000 bytes) is left out until
    // fat + 20 keeps its entry. one.bin (a single cluster) and run.bin (no FAT chain) never need
    // the FAT.
    const Case cases[] = {
        {"whole", end, {"two.bin", "one.bin", "run.bin", "later.bin"}, 0, false},
        {"before the FAT", fat, {"one.bin", "run.bin"}, 1, true},
        {"before the FAT entry of the root's first cluster", fat + 8, {"one.bin", "run.bin"}, 1,
         true},
        {"before that of its second", fat + 12, {"one.bin", "run.bin", "later.bin"}, 1, true},
        {"before two.bin's entry", fat + 16, {"one.bin", "run.bin", "later.bin"}, 1, false},
        {"after it", fat + 20, {"two.bin", "one.bin", "run.bin", "later.bin"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        v.image.write(dir / "exfat.img");
        // The same image is rewritten and then truncated to cut bytes on every pass, so each case
        // starts from the whole image.
        std::filesystem::resize_file(dir / "exfat.img", c.cut);
        test::OpenedImage image(dir / "exfat.img");
        const auto table = read_partition_table(image.source(), image.size(), 512);
        ASSERT_TRUE(table);
        const auto scans = scan_file_systems(image.source(), image.size(), *table);
        ASSERT_TRUE(scans) << display_recovery_error(scans.error());
        std::vector<std::string> names;
        for (const auto& candidate : scans->at(0).candidates) names.push_back(candidate.name);
        EXPECT_EQ(names, c.names);
        const auto& warnings = scans->at(0).warnings;
        // The uncut image already carries two warnings of its own. Each cut adds one, and a root
        // read only in part adds one more.
        if (c.cut == end) {
            EXPECT_EQ(warnings.size(), 2u);
            continue;
        }
        ASSERT_EQ(warnings.size(), c.root_cut ? 4u : 3u);
        // As an example, a cut at fat + 8 reports offset = fat + 8 and length = 64, which is the
        // 72-byte FAT minus the 8 bytes kept.
        EXPECT_EQ(warnings[0], "Volume runs past the end of the image and was scanned only as far "
                               "as the image goes: missing byte range offset=" +
                                   std::to_string(c.cut) + " length=" +
                                   std::to_string(end - c.cut) +
                                   "; deleted files left out because their data lies there: " +
                                   std::to_string(c.left_out) + ".");
        if (c.root_cut) {
            EXPECT_EQ(warnings[1], "Folders read only in part because they reach past the end of "
                                   "the image: 1; files in the missing part are not listed.");
        }
    }
}

} // namespace
} // namespace kestrel::core
