// Internal pieces of the FAT32 and exFAT scanners, shared by the scan and its tests.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrel::core {

struct Fat32Volume {
    std::uint64_t fat_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint32_t partition_index = 0;
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t cluster_count = 0;
};

struct ExfatVolume {
    std::uint64_t fat_offset = 0;
    std::uint64_t heap_offset = 0;
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t cluster_count = 0;
};

struct StartClusterCursor {
    std::optional<std::uint32_t> last_start;
    std::optional<std::uint16_t> last_low;
    std::optional<std::uint32_t> run_end;

    bool operator==(const StartClusterCursor&) const = default;
};

using VisitedClusters = std::unordered_set<std::uint32_t>;

// Chains never hold more clusters than this; a file that needs more is read contiguously.
constexpr std::size_t max_chain_clusters = 65536;

// Reads 32-bit FAT entries through whole blocks kept for one scan. Every answer, value or
// error, is the one a 4-byte exact read at the same offset gives: a block that fails to read
// is not kept and the entry is read on its own, and a block cut short by the image end yields
// the same ShortRead counts.
class FatEntryReader {
  public:
    explicit FatEntryReader(ImageFileSource& source) : source_(source) {}
    ImageFileSource& source() { return source_; }
    Result<std::uint32_t, RecoveryError> read(std::uint64_t offset);

  private:
    static constexpr std::uint64_t block_bytes = 64 * 1024;
    static constexpr std::size_t max_blocks = 1024; // 64 MiB, then the cache starts over
    Result<std::uint32_t, RecoveryError> read_direct(std::uint64_t offset);

    ImageFileSource& source_;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

// Exact read: a shorter count is ShortRead(expected, actual).
Result<void, RecoveryError> read_exact(ImageFileSource& source, std::uint64_t offset,
                                       std::span<std::uint8_t> buffer);

// Unicode White_Space trimmed on both sides of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Lossy UTF-8, trimmed; "NO NAME" or nothing gives no label.
std::optional<std::string> volume_label_text(std::span<const std::uint8_t> bytes);

// The preserved chains of one volume's deleted files, by start cluster: a file's chain is
// followed only as far as the file needs, and entries that start on one chain share its offsets.
class FileChains {
  public:
    // `follow(start, n)` gives up to n clusters of the chain or an error; `offset(cluster)` a
    // cluster's byte offset or an error. The answer is the offsets of the first `needed` clusters,
    // or none when the chain is shorter, cannot be read or leaves the volume.
    template <class Follow, class Offset>
    ClusterOffsets offsets(std::uint32_t start, std::uint64_t needed, Follow follow,
                           Offset offset) {
        if (needed == 0 || needed > max_chain_clusters) {
            return {};
        }
        const auto n = static_cast<std::size_t>(needed);
        if (n < shared_from) {
            Known fresh;
            return read(fresh, start, n, follow, offset);
        }
        Known& known = known_[start];
        if (known.offsets.size() >= n) {
            return known.offsets.prefix(n);
        }
        if (known.ended) {
            return {};
        }
        known = Known{};
        return read(known, start, n, follow, offset);
    }

  private:
    struct Known {
        ClusterOffsets offsets;
        bool ended = false; // the chain holds no more than `offsets`
    };
    // Short chains cost less to follow again than to keep.
    static constexpr std::size_t shared_from = 64;

    template <class Follow, class Offset>
    static ClusterOffsets read(Known& known, std::uint32_t start, std::size_t n, Follow& follow,
                               Offset& offset) {
        auto chain = follow(start, n);
        if (!chain) {
            known.ended = true;
            return {};
        }
        for (const std::uint32_t cluster : *chain) {
            auto at = offset(cluster);
            if (!at) {
                break; // the chain leaves the volume: what came before stays usable
            }
            known.offsets.push_back(*at);
        }
        known.ended = known.offsets.size() < n;
        return known.ended ? ClusterOffsets{} : known.offsets;
    }

    std::unordered_map<std::uint32_t, Known> known_;
};

// A volume that runs past the end of the image (an interrupted copy, an image of a dying card)
// is scanned as far as the image goes: nothing at or beyond `readable_end` is read, and what
// lies there is counted for the volume's warnings.
struct VolumeCut {
    std::uint64_t readable_end = UINT64_MAX; // the image's end, when the volume runs past it
    std::uint64_t volume_end = 0;
    std::uint64_t files_left_out = 0; // deleted files whose data reaches past the end
    std::uint64_t folders_cut = 0;    // folders whose clusters reach past the end

    bool active() const { return readable_end != UINT64_MAX; }
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return length <= readable_end && offset <= readable_end - length;
    }
    // Whether every byte that recovery reads for the file lies before the end.
    bool holds_file(const ClusterOffsets& offsets, bool along_chain, std::uint64_t data_offset,
                    std::uint64_t size, std::uint32_t cluster_bytes) const;
    // The warnings of a cut volume, put before the volume's others so that they are seen first.
    void put_warnings(std::vector<std::string>& warnings) const;
};

// The byte ranges of the image that one scan has read as folder entries, each with the partition
// that read it. Real volumes never share folder sectors; volumes of a hostile table may all lead
// into one folder. No folder byte is read by a second volume, so a scan lists at most one file per
// 32 bytes of the image, however many volumes its table names.
class FolderReads {
  public:
    // Takes the `length` bytes from `offset` for `partition_index` to read, or takes nothing and
    // gives the partition that read some of them already.
    std::optional<std::uint32_t> take(std::uint64_t offset, std::uint64_t length,
                                      std::uint32_t partition_index);

  private:
    struct Taken {
        std::uint64_t end = 0;
        std::uint32_t partition_index = 0;
    };
    // By start. No two overlap; touching ones of one partition are kept as one.
    std::map<std::uint64_t, Taken> taken_;
};

// One volume's folder reads within its scan's FolderReads.
class VolumeFolderReads {
  public:
    VolumeFolderReads(FolderReads& scan, std::uint32_t partition_index)
        : scan_(scan), partition_index_(partition_index) {}
    // Whether the volume may read these bytes as folder entries: none of them was read by
    // another volume. They are then the volume's.
    bool take(std::uint64_t offset, std::uint64_t length);
    // The warning of a volume that left folder bytes to the volume that read them first.
    void put_warning(std::vector<std::string>& warnings) const;

  private:
    FolderReads& scan_;
    std::uint32_t partition_index_;
    std::optional<std::uint32_t> first_reader_; // of the first bytes left
};

// The scan of a partition whose boot data runs past the end of the image, up to `needed_end`:
// nothing of it is read, and its one warning, led by `what_runs`, names the missing range.
FileSystemScan cut_before_scan(std::uint32_t partition_index, FileSystemKind kind,
                               std::string_view what_runs, std::uint64_t capacity,
                               std::uint64_t needed_end);

// The cut of a volume whose area `length` bytes from `offset` must be read; ByteRangeOverflow
// when the area's end does not fit 64 bits.
Result<VolumeCut, RecoveryError> volume_cut(std::uint64_t capacity, std::uint64_t offset,
                                            std::uint64_t length);

// exFAT
Result<bool, RecoveryError> exfat_boot_checksum_ok(std::span<const std::uint8_t> region,
                                                   std::uint64_t sector_size);
bool same_boot_layout(std::span<const std::uint8_t> main_region,
                      std::span<const std::uint8_t> backup_region);
Result<std::uint32_t, RecoveryError> exfat_cluster_bytes(const ExfatVolume& volume);
Result<std::uint64_t, RecoveryError> exfat_cluster_offset(const ExfatVolume& volume,
                                                          std::uint32_t cluster);
Result<void, RecoveryError> next_exfat_cluster_offset(std::vector<std::uint64_t>& offsets,
                                                      const ExfatVolume& volume,
                                                      std::uint32_t cluster);
Result<std::vector<std::uint64_t>, RecoveryError>
exfat_cluster_offsets(std::span<const std::uint32_t> clusters, std::size_t count,
                      const ExfatVolume& volume);
// Whether a chain may go on into a cluster; an empty one lets it go anywhere.
using ChainMayEnter = std::function<bool(std::uint32_t cluster)>;
// A FAT entry that does not lie wholly before `readable_end` is not read: the chain ends at the
// cluster it belongs to. The chain also ends before a cluster that `may_enter` refuses, and the
// FAT is read no further.
Result<std::vector<std::uint32_t>, RecoveryError>
follow_exfat_chain(FatEntryReader& fat, std::uint64_t fat_offset, std::uint32_t start,
                   std::size_t max_clusters = max_chain_clusters,
                   std::uint64_t readable_end = UINT64_MAX, const ChainMayEnter& may_enter = {});
Result<std::vector<std::uint32_t>, RecoveryError>
follow_exfat_chain(ImageFileSource& source, std::uint64_t fat_offset, std::uint32_t start);
std::string exfat_entry_name(std::span<const std::uint8_t> entry_set, std::uint8_t name_length);
// The boot sector, the FAT's start, the root folder's first cluster and the allocation bitmap's
// first cluster (listed in the root folder's first sector), as far as they can be read.
std::vector<std::uint64_t> exfat_structure_offsets(ImageFileSource& source, std::uint64_t capacity,
                                                   std::uint64_t offset,
                                                   std::span<const std::uint8_t> boot_sector);

// The exFAT scan of one partition whose boot sector carries the exFAT name. Its root folder is
// read where `folders` says no other volume of the scan read it.
Result<FileSystemScan, RecoveryError> scan_exfat(ImageFileSource& source, std::uint64_t capacity,
                                                 std::uint64_t offset,
                                                 std::uint32_t partition_index,
                                                 std::span<const std::uint8_t> boot_sector,
                                                 FolderReads& folders);
// The FAT32 scan of one partition whose boot sector carries the FAT32 type. Its folders are read
// where `folders` says no other volume of the scan read them.
Result<FileSystemScan, RecoveryError> scan_fat32(ImageFileSource& source, std::uint64_t capacity,
                                                 std::uint64_t offset,
                                                 std::uint32_t partition_index,
                                                 std::span<const std::uint8_t> boot_sector,
                                                 FolderReads& folders);

// FAT32
// A volume's layout from its boot sector at `offset`, the BPB checked.
struct Fat32Layout {
    Fat32Volume volume;
    std::uint32_t data_sectors = 0;
    std::uint32_t root_cluster = 0;
};
Result<Fat32Layout, RecoveryError> fat32_layout(std::span<const std::uint8_t> boot_sector,
                                                std::uint64_t offset);
// The boot sector, the first FAT's start and the root folder's first cluster, as far as the BPB
// gives them.
std::vector<std::uint64_t> fat32_structure_offsets(std::span<const std::uint8_t> boot_sector,
                                                   std::uint64_t offset);
Result<std::uint32_t, RecoveryError> fat32_cluster_bytes(const Fat32Volume& volume);
Result<std::uint64_t, RecoveryError> fat32_cluster_offset(const Fat32Volume& volume,
                                                          std::uint32_t cluster);
Result<void, RecoveryError> next_fat32_cluster_offset(std::vector<std::uint64_t>& offsets,
                                                      const Fat32Volume& volume,
                                                      std::uint32_t cluster);
Result<std::vector<std::uint64_t>, RecoveryError>
fat32_cluster_offsets(std::span<const std::uint32_t> clusters, std::size_t count,
                      const Fat32Volume& volume);
Result<std::vector<std::uint32_t>, RecoveryError>
follow_fat32_chain(FatEntryReader& fat, std::uint64_t fat_offset, std::uint32_t cluster_count,
                   std::uint32_t start, std::size_t max_clusters = max_chain_clusters);
Result<std::vector<std::uint32_t>, RecoveryError> follow_fat32_chain(ImageFileSource& source,
                                                                     std::uint64_t fat_offset,
                                                                     std::uint32_t cluster_count,
                                                                     std::uint32_t start);
// Whether a deleted entry's stored start cluster is kept over the one its rebuilt high word gives.
using KeepStoredStart = std::function<bool(std::uint32_t stored, std::uint32_t rebuilt)>;
// The start cluster of a deleted entry. A high word of 0 may have been cleared at deletion: it is
// rebuilt from the deleted entries before it in the folder, as the cursor keeps them, unless
// `keep_stored` keeps the stored cluster where the rebuild moved it. The cursor takes the start
// given.
std::uint32_t next_start_cluster(StartClusterCursor& cursor, std::uint16_t high, std::uint16_t low,
                                 std::uint32_t size, std::uint32_t cluster_bytes,
                                 std::uint32_t cluster_count,
                                 const KeepStoredStart& keep_stored = {});
std::string short_entry_name(std::span<const std::uint8_t> entry, bool deleted);
// `slots` holds whole 32-byte slots in directory order.
std::optional<std::string> deleted_long_name(std::span<const std::uint8_t> slots,
                                             std::span<const std::uint8_t> short_entry);
bool name_has_forbidden_chars(std::string_view text);
std::uint8_t short_name_checksum(std::span<const std::uint8_t> name11);

// What one FAT32 walk shares across its folders. Every directory cluster read is recorded in
// `visited`, so no cluster is read twice, however folders link into each other's chains; a
// cluster that another volume read as a folder is not read (`folders`).
struct Fat32Walk {
    explicit Fat32Walk(VolumeFolderReads reads) : folders(reads) {}

    VolumeFolderReads folders;
    VisitedClusters visited;
    VisitedClusters too_deep; // folders met below the depth limit
    VolumeCut cut;
    FileChains chains;
    std::uint64_t outside_data_area =
        0; // deleted entries whose start cluster is not a data cluster
    std::vector<RecoveryCandidate> candidates;
};

Result<void, RecoveryError> walk_fat32_directory(FatEntryReader& fat, const Fat32Volume& volume,
                                                 std::uint32_t directory_cluster,
                                                 std::uint64_t depth, Fat32Walk& walk);

} // namespace kestrel::core
