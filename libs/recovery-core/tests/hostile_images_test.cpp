// Crafted images that once hung the scan, took gigabytes or hid good entries. Each is scanned in a
// child process with a time limit and, outside sanitizer builds, an address-space limit; the
// parent also checks the child's peak memory. The bounds are generous: only a hang or a blow-up
// breaks them. The child processes are POSIX; the scanner under test is the same on Windows.
#ifndef _WIN32
#include "kestrel/core/image.hpp"
#include "kestrel/core/output_name.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/recover.hpp"
#include "kestrel/core/scan.hpp"
#include "support/bounded_child.hpp"
#include "support/sparse_images.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <new>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>

namespace kestrel::core {
namespace {

using test::ExfatImage;
using test::Fat32Image;
using test::SparseImage;
using test::TempDir;

// Per case; only a hang should reach it.
constexpr unsigned time_limit_seconds = 60;
// 1 GiB, used both as the child's address-space limit and as the bound on the peak memory the
// parent reads back.
constexpr std::uint64_t memory_limit = std::uint64_t{1} << 30;

// Keeps the opened image source together with its scans, so a check can recover candidates from
// the same source.
struct Scanned {
    ImageFileSource source;
    std::vector<FileSystemScan> scans;
};

struct Case {
    const char* what;
    // Runs in the parent before the child starts, so its gtest assertions are seen here.
    std::function<void(const std::filesystem::path&)> build;
    // Runs in the child over the scan; returns what went wrong, or nothing.
    std::function<std::string(Scanned&, const TempDir&)> check;
};

// Opens the image with 512-byte sectors, reads its partition table, then scans it; each failing
// step becomes a message with the step's name, which is how the child reports back.
std::string run_case(const Case& c, const std::filesystem::path& image, const TempDir& dir) {
    const std::uint64_t size = std::filesystem::file_size(image);
    auto source = open_image_source(image, file_backed_identity(image.string(), size, 512));
    if (!source) {
        return "open: " + display_source_error(source.error());
    }
    auto table = read_partition_table(*source, size, 512);
    if (!table) {
        return "table: " + display_recovery_error(table.error());
    }
    auto scans = scan_file_systems(*source, size, *table);
    if (!scans) {
        return "scan: " + display_recovery_error(scans.error());
    }
    // The source moves into Scanned, so the check reads the image through the source that was
    // scanned.
    Scanned scanned{std::move(source).value(), std::move(scans).value()};
    return c.check(scanned, dir);
}

// Runs the case in a child; empty when it passed inside the bounds.
std::string bounded(const Case& c) {
    // The directory is made in the parent and lives until the child has finished, so the child
    // writes its recovered files into it.
    TempDir dir;
    const std::filesystem::path image = dir / "image.img";
    c.build(image);
    // Catches a fatal assertion inside build, which returns from build but not from here.
    if (::testing::Test::HasFatalFailure()) {
        return "build failed";
    }
    const test::BoundedRun run = test::run_bounded([&] { return run_case(c, image, dir); },
                                                   time_limit_seconds,
                                                   [] { return memory_limit; });
    // A timeout, crash or limit reported by the run comes before the peak-memory check and the
    // case's own result.
    if (!run.failure.empty()) {
        return run.failure;
    }
    // Bytes are compared; the message gives KiB.
    if (run.peak_rss > memory_limit) {
        return "peak memory " + std::to_string(run.peak_rss / 1024) + " KiB";
    }
    return run.result;
}

// Exact equality, not a substring: an expected warning must match down to its count and final
// period.
bool has_warning(const FileSystemScan& scan, std::string_view text) {
    for (const auto& w : scan.warnings) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// Needs exactly one file-system scan; counting distinct ids as well catches one entry listed twice
// even when the total is right.
std::string expect_candidates(const Scanned& s, std::size_t count) {
    if (s.scans.size() != 1) {
        return "scans: " + std::to_string(s.scans.size());
    }
    const auto& candidates = s.scans[0].candidates;
    std::set<std::string> ids;
    for (const auto& c : candidates) {
        ids.insert(c.id);
    }
    if (candidates.size() != count || ids.size() != count) {
        return "candidates " + std::to_string(candidates.size()) + ", distinct ids " +
               std::to_string(ids.size()) + ", wanted " + std::to_string(count);
    }
    return {};
}

TEST(HostileImages, ScanStaysBoundedAndUseful) {
    const std::string fat32_outside =
        "Deleted entries skipped because their start cluster lies outside the FAT32 data area: ";
    const std::string exfat_outside = "Deleted entries skipped because their first cluster lies "
                                      "outside the exFAT cluster heap: ";
    const Case cases[] = {
        {"a chain of 8,192 folder clusters, each naming the next as a folder",
         [](const std::filesystem::path& path) {
             // Clusters 2 to 8193 form one folder chain, and each cluster's first entry names the
             // next cluster as a subfolder, so every cluster can be reached once along the chain
             // and again as a folder.
             constexpr std::uint32_t n = 8192;
             Fat32Image v(n + 100);
             v.chain(2, n + 1);
             for (std::uint32_t c = 2; c <= n + 1; ++c) {
                 v.entry(c, 0, "SUB        ", 0x10, c + 1, 0);
                 v.entry(c, 1,
                         "\xE5"
                         "ILE    BIN",
                         0x20, n + 10, 10);
                 // Entries 2 to 15 are deleted with start 0 and size 0; the expected count of
                 // 8,192 leaves no room for them to be listed.
                 for (std::uint64_t j = 2; j < 16; ++j) {
                     v.entry(c, j,
                             "\xE5"
                             "MPTY   BIN",
                             0x20, 0, 0);
                 }
             }
             v.image.write(path);
         },
         [](Scanned& s, const TempDir&) {
             return expect_candidates(s, 8192); // every cluster read once: no duplicates
         }},
        {"4,800 deleted entries on one fragmented chain of 65,536 clusters",
         [](const std::filesystem::path& path) {
             // Steps of 2 and 3 clusters by turns: no run is longer than two clusters, so only
             // sharing the chain keeps it small.
             Fat32Image v(165000);
             v.chain(2, 302);
             std::uint32_t c = 1000;
             // 65,535 links, so 65,536 clusters starting at 1000, ending with the end-of-chain
             // value.
             for (std::uint32_t k = 1; k < 65536; ++k) {
                 const std::uint32_t next = c + (k % 2 == 1 ? 2 : 3);
                 v.fat(c, next);
                 c = next;
             }
             v.fat(c, 0x0FFFFFFF);
             // All 4,800 entries start at cluster 1000 with 65,536 × 512 bytes, so each file needs
             // the whole chain.
             for (std::uint64_t j = 0; j < 4800; ++j) {
                 v.folder_entry(2, j,
                                "\xE5"
                                "ONG    BIN",
                                0x20, 1000, 65536 * 512);
             }
             v.image.write(path);
         },
         [](Scanned& s, const TempDir&) {
             std::string failure = expect_candidates(s, 4800);
             if (failure.empty()) {
                 const auto& c = s.scans[0].candidates.back();
                 // The last cluster: 1000 + 32,768 steps of 2 and 32,767 of 3.
                 const std::uint64_t last = s.scans[0].candidates[0].data_offset +
                                            std::uint64_t{32768 * 2 + 32767 * 3} * 512;
                 if (c.recoverability != Recoverability::FatChain ||
                     c.cluster_offsets.size() != 65536 ||
                     *std::next(c.cluster_offsets.begin(), 65535) != last) {
                     failure = "the shared chain is not the file's chain";
                 }
             }
             return failure;
         }},
        {"40,000 three-cluster files starting near the head of one chain of 65,536 clusters",
         [](const std::filesystem::path& path) {
             // Start clusters above 65,535 keep their high word: no start is rebuilt.
             Fat32Image v(135600);
             v.chain(2, 2502);
             v.chain(70000, 70000 + 65535);
             // 1,000 distinct starts 3 clusters apart, each shared by 40 entries of 3 × 512 bytes;
             // every candidate must stop after 3 clusters instead of following the 65,536-cluster
             // chain.
             for (std::uint32_t j = 0; j < 40000; ++j) {
                 v.folder_entry(2, j,
                                "\xE5"
                                "HORT   BIN",
                                0x20, 70000 + 3 * (j % 1000), 3 * 512);
             }
             v.image.write(path);
         },
         [](Scanned& s, const TempDir&) {
             std::string failure = expect_candidates(s, 40000);
             for (const auto& c : s.scans[0].candidates) {
                 if (failure.empty() && c.cluster_offsets.size() != 3) {
                     failure = c.id + " has " + std::to_string(c.cluster_offsets.size());
                 }
             }
             return failure;
         }},
        {"a 2 GiB exFAT root folder, a set across a cluster boundary, stray and bad entries",
         [](const std::filesystem::path& path) {
             ExfatImage v(65544, 2);
             for (std::uint32_t c = 2; c < 65537; ++c) {
                 // Clusters 2 to 65537 are the root folder's chain.
                 v.fat(c, c + 1);
             }
             v.fat(65537, 0xFFFFFFFF);
             const std::uint64_t root = v.cluster_at(2);
             for (std::uint64_t i = 0; i < 1028; ++i) {
                 // Writes type byte 0x83 into the first 1,028 entry slots, so none of them begins
                 // a deleted File entry; the sets written below overwrite some of them.
                 v.image.sector((root + 32 * i) / 512)[(root + 32 * i) % 512] = 0x83;
             }
             v.file_set(root, 1022, 0x05, 2, 65538, 40000, "ACROSS.BIN"); // ends in cluster 3
             v.fat(65538, 65539);
             v.fat(65539, 0xFFFFFFFF);
             // A stray File type byte with a count no set has: one entry, not 251.
             v.image.le<std::uint16_t>(root + 32 * 1025, 0xFA05);
             // Its first cluster, 70000, lies beyond the heap, so it is skipped and counted in the
             // warning.
             v.file_set(root, 1028, 0x05, 2, 70000, 10, "OUTSIDE.BIN");
             v.file_set(root, 1031, 0x05, 2, 65540, 40000, "LEAVES.BIN");
             v.fat(65540, 80000); // its chain leaves the heap
             // Type 0x85, a live set, is not a candidate; only ACROSS.BIN and LEAVES.BIN are
             // expected.
             v.file_set(root, 1034, 0x85, 2, 65542, 10, "LIVE.BIN");
             v.image.write(path);
         },
         [exfat_outside](Scanned& s, const TempDir&) {
             std::string failure = expect_candidates(s, 2);
             if (!failure.empty()) {
                 return failure;
             }
             const auto& c = s.scans[0].candidates;
             // The id ends with the byte offset of the set's File entry in the root folder, 32 ×
             // 1022.
             if (c[0].name != "ACROSS.BIN" || c[0].recoverability != Recoverability::FatChain ||
                 c[0].id != "exfat:1:" + std::to_string(32 * 1022)) {
                 return "the set across the cluster boundary: " + c[0].name;
             }
             // A chain that leaves the heap is not followed: the file is offered as contiguous
             // with no cluster list.
             if (c[1].name != "LEAVES.BIN" ||
                 c[1].recoverability != Recoverability::ContiguousLikely ||
                 !c[1].cluster_offsets.empty()) {
                 return "the entry after the stray byte: " + c[1].name;
             }
             if (!has_warning(s.scans[0], exfat_outside + "1.")) {
                 return std::string("no warning for the entry outside the heap");
             }
             return std::string();
         }},
        {"one deleted FAT32 entry outside the data area beside good ones",
         [](const std::filesystem::path& path) {
             Fat32Image v(200);
             v.entry(2, 0,
                     "\xE5"
                     "OOD1   BIN",
                     0x20, 10, 10);
             v.entry(2, 1,
                     "\xE5"
                     "AD     BIN",
                     0x20, 5000, 10);
             v.entry(2, 2,
                     "\xE5"
                     "OOD2   BIN",
                     0x20, 20, 10);
             v.image.write(path);
         },
         [fat32_outside](Scanned& s, const TempDir&) {
             std::string failure = expect_candidates(s, 2);
             if (failure.empty() && !has_warning(s.scans[0], fat32_outside + "1.")) {
                 failure = "no warning for the skipped entry";
             }
             return failure;
         }},
        {"folders nested 40 deep",
         [](const std::filesystem::path& path) {
             Fat32Image v(200);
             // Clusters 2 to 41 each hold a one-cluster folder whose first entry is a subfolder in
             // the next cluster and whose second is a deleted file.
             for (std::uint32_t c = 2; c < 42; ++c) {
                 v.fat(c, 0x0FFFFFFF);
                 v.entry(c, 0, "SUB        ", 0x10, c + 1, 0);
                 v.entry(c, 1,
                         "\xE5"
                         "ILE    BIN",
                         0x20, 100, 10);
             }
             v.image.write(path);
         },
         [](Scanned& s, const TempDir&) {
             // 33 = the root and 32 nested levels, each listing one deleted file; the warning
             // counts one folder.
             std::string failure = expect_candidates(s, 33);
             if (failure.empty() &&
                 !has_warning(s.scans[0], "Folders not read because they lie deeper than 32 "
                                          "levels: 1; files in them are not listed.")) {
                 failure = "no warning for the folder cut off";
             }
             return failure;
         }},
        {"short names with NUL bytes",
         [](const std::filesystem::path& path) {
             Fat32Image v(200);
             using namespace std::string_view_literals;
             // Two entries with the same name bytes, so both become "________.TXT" and the second
             // needs another output name.
             v.entry(2, 0, "\xE5\0\0\0\0\0\0\0TXT"sv, 0x20, 10, 10);
             v.entry(2, 1, "\xE5\0\0\0\0\0\0\0TXT"sv, 0x20, 20, 10);
             v.entry(2, 2,
                     "\xE5"
                     "\x01"
                     "AST   TXT"sv,
                     0x20, 30, 10);
             v.image.write(path);
         },
         [](Scanned& s, const TempDir& dir) {
             std::string failure = expect_candidates(s, 3);
             std::vector<std::string> made;
             for (const auto& c : s.scans[0].candidates) {
                 // Each file is recovered before the next path is chosen, so the second
                 // "________.TXT" finds the first on disk and gets "-recovered-1".
                 const auto path = choose_output_path(dir.path(), c.name);
                 if (!path || !recover_candidate(s.source, c, *path)) {
                     return "not recovered: " + c.id;
                 }
                 made.push_back(platform::path_text(path->filename()));
                 if (!std::filesystem::exists(*path)) {
                     return "the file reported is not the file made: " + made.back();
                 }
             }
             // The 0xE5 marker, the NUL bytes and the 0x01 byte each come out as '_'.
             const std::vector<std::string> wanted = {"________.TXT", "________-recovered-1.TXT",
                                                      "__AST.TXT"};
             if (failure.empty() && made != wanted) {
                 failure = "names " + made[0] + " " + made[1] + " " + made[2];
             }
             return failure;
         }},
    };
    // Each case runs in its own child; `what` labels a failure.
    for (const Case& c : cases) {
        EXPECT_EQ(bounded(c), "") << c.what;
    }
}

// A GPT whose entries all name the same sectors, or with `step`, start that many sectors one
// after the other: protective MBR, header at LBA 1 and the entry array from LBA 2, both checksums
// right.
void put_repeating_gpt(SparseImage& image, std::uint32_t entries, std::uint64_t first,
                       std::uint64_t last, std::uint64_t step = 0) {
    // The MBR's first partition entry at byte 446: start sector 1 at +8, type 0xEE at +4, sector
    // count 0xFFFFFFFF at +12, then the 0xAA55 signature.
    image.le<std::uint32_t>(446 + 8, 1);
    image.sector(0)[446 + 4] = 0xEE;
    image.le<std::uint32_t>(446 + 12, 0xFFFFFFFF);
    image.le<std::uint16_t>(510, 0xAA55);
    // 128 bytes per entry; each gets the same 16-byte type GUID at 0, its first sector at 32 and
    // its last at 40.
    std::vector<std::uint8_t> array(std::size_t{entries} * 128);
    for (std::size_t k = 0; k < entries; ++k) {
        const std::span<std::uint8_t> entry(array.data() + 128 * k, 128);
        std::memcpy(entry.data(),
                    "\xA2\xA0\xD0\xEB\xE5\xB9\x33\x44\x87\xC0\x68\xB6\xB7\x26\x99\xC7", 16);
        // A step of 0 puts every entry at `first`; a step of 1 puts entry k at first + k.
        store_le<std::uint64_t>(entry, 32, first + k * step);
        store_le<std::uint64_t>(entry, 40, last);
    }
    image.put(2 * 512, array);
    // Revision, header size 92, entry array at LBA 2, entry count and size, then the array CRC;
    // other header fields stay zero.
    std::array<std::uint8_t, 92> header{};
    std::memcpy(header.data(), "EFI PART", 8);
    store_le<std::uint32_t>(header, 8, 0x00010000);
    store_le<std::uint32_t>(header, 12, 92);
    store_le<std::uint64_t>(header, 72, 2);
    store_le<std::uint32_t>(header, 80, entries);
    store_le<std::uint32_t>(header, 84, 128);
    store_le<std::uint32_t>(header, 88, crc32(array));
    // Computed last, while its own field is still zero, so it covers every other header field.
    store_le<std::uint32_t>(header, 16, crc32(header));
    image.put(512, header);
}

// A FAT32 volume from sector `start` with 200 deleted files in its root folder.
Fat32Image volume_of_200_deleted(std::uint64_t start) {
    Fat32Image v(1000, 2, start);
    v.chain(2, 14);
    // Distinct start clusters 100 to 299, 10 bytes each, so all 200 are separate candidates.
    for (std::uint32_t j = 0; j < 200; ++j) {
        v.folder_entry(2, j,
                       "\xE5"
                       "ILE    BIN",
                       0x20, 100 + j, 10);
    }
    return v;
}

// What is wrong with the scans of a table of `entries` partitions where the first lists the 200
// files and each later one is what `later` takes for partition k; nothing when all are right.
std::string
first_lists_the_files(const Scanned& s, std::uint32_t entries,
                      const std::function<bool(const FileSystemScan&, std::uint32_t)>& later) {
    // One scan is expected per table entry, even when entries repeat a volume.
    if (s.scans.size() != entries) {
        return "scans: " + std::to_string(s.scans.size());
    }
    const FileSystemScan& first = s.scans[0];
    if (first.kind != FileSystemKind::Fat32 || first.candidates.size() != 200) {
        return "first scan: " + std::to_string(first.candidates.size()) + " candidates";
    }
    for (std::uint32_t k = 1; k < entries; ++k) {
        // `later` receives the 1-based partition number, so index 0 in scans is partition 1.
        if (!later(s.scans[k], k + 1)) {
            return "scan of partition " + std::to_string(k + 1) + ": " +
                   std::to_string(s.scans[k].candidates.size()) + " candidates";
        }
    }
    return {};
}

// However often a table names one volume, the volume is scanned once: the time, memory and
// document of the scan follow the card, not the table.
TEST(HostileImages, TableNamingOneVolumeOverAndOverScansItOnce) {
    constexpr std::uint32_t entries = 16384;
    // 16,384 entries × 128 bytes = 4,096 sectors after LBA 2, so the volume starts at sector 4098,
    // just past the entry array.
    constexpr std::uint64_t start = 2 + entries * 128 / 512;
    const Case c{
        "a GPT of 16,384 entries naming one FAT32 volume with 200 deleted files",
        [](const std::filesystem::path& path) {
            Fat32Image v = volume_of_200_deleted(start);
            // With step 0, every entry names the same first and last sector.
            put_repeating_gpt(v.image, entries, start, start + 32 + v.fat_sectors + v.clusters - 1);
            v.image.write(path);
        },
        [](Scanned& s, const TempDir&) -> std::string {
            return first_lists_the_files(
                s, entries, [](const FileSystemScan& scan, std::uint32_t index) {
                    // Each later partition must come out exactly as this: its number, an unknown
                    // kind, empty fields and one warning.
                    return scan ==
                           FileSystemScan{index,
                                          FileSystemKind::Unknown,
                                          {},
                                          {},
                                          {},
                                          {"Partition starts at the same sector as partition 1 "
                                           "and was not scanned again."}};
                });
        }};
    EXPECT_EQ(bounded(c), "");
}

// Entries that start on sectors one after the other, each a boot sector whose reserved sectors
// end where the last one's do: all of them share one FAT and one root folder with 200 deleted
// files, which only the first reads.
TEST(HostileImages, TableOfVolumesSharingOneRootFolderListsItOnce) {
    constexpr std::uint32_t entries = 16384;
    constexpr std::uint64_t start = 2 + entries * 128 / 512;
    const Case c{
        "a GPT of 16,384 FAT32 volumes on successive sectors that share one root folder",
        [](const std::filesystem::path& path) {
            // The real volume sits on the last sector the table names, start + 16,383.
            Fat32Image v = volume_of_200_deleted(start + entries - 1);
            std::array<std::uint8_t, 512> last{};
            std::ranges::copy(v.image.sector(v.start), last.begin());
            // Each earlier partition gets a copy of the real boot sector with its reserved count
            // at offset 14 and total sectors at offset 32 raised by the sectors between it and the
            // real one: for k = 0, before = 16,383, and 4098 + 32 + 16,383 = 20,513, where the
            // real volume's reserved sectors end too.
            for (std::uint32_t k = 0; k + 1 < entries; ++k) {
                const std::span<std::uint8_t> boot = v.image.sector(start + k);
                std::ranges::copy(last, boot.begin());
                const std::uint32_t before = entries - 1 - k;
                store_le<std::uint16_t>(boot, 14, static_cast<std::uint16_t>(32 + before));
                store_le<std::uint32_t>(boot, 32, 32 + v.fat_sectors + v.clusters + before);
            }
            // Step 1 gives entry k the sector start + k, every entry ending at the real volume's
            // last sector.
            put_repeating_gpt(v.image, entries, start,
                              v.start + 32 + v.fat_sectors + v.clusters - 1, 1);
            v.image.write(path);
        },
        [](Scanned& s, const TempDir&) -> std::string {
            return first_lists_the_files(s, entries, [](const FileSystemScan& scan, std::uint32_t) {
                // Each later volume is read as FAT32 but lists nothing, with the warning that
                // partition 1 already read its folder sectors.
                return scan.kind == FileSystemKind::Fat32 && scan.candidates.empty() &&
                       has_warning(scan, "Folder sectors that partition 1 already read were not "
                                         "read again.");
            });
        }};
    EXPECT_EQ(bounded(c), "");
}

} // namespace
} // namespace kestrel::core
#endif
