/*
 * Scans an exFAT volume for deleted files by checking its boot regions and reading the root
 * folder's directory entries. scan_exfat parses the main boot sector and verifies the main and
 * backup 12-sector regions with exfat_boot_checksum_ok, then builds the volume from whichever
 * sector passed. From that it derives the FAT and heap byte offsets and a VolumeCut for the part
 * of the volume inside the image. readable_root_chain follows the root chain through the FAT,
 * claiming each cluster in the shared folder reads, and DirectoryWindow streams those clusters
 * forward. Each deleted File entry set that has a stream entry becomes a RecoveryCandidate.
 * exfat_structure_offsets separately lists the byte offsets of the main on-disk structures.
 */
#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/detect.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <cstring>

namespace kestrel::core {

namespace {

// Matched against bytes 3..10 of the boot sector; the trailing spaces are part of the eight bytes
// compared.
constexpr std::string_view exfat_name = "EXFAT   ";
// Every directory entry is this size, so entry indexes, entry sets and DirectoryWindow positions
// are all counted in 32-byte steps.
constexpr std::size_t entry_bytes = 32;
// Tested against the 16-bit attribute word at byte 4 of a File entry set.
constexpr std::uint16_t exfat_directory_attribute = 0x10;

// The 11-byte minimum keeps the 8-byte compare at offset 3 inside the span; a shorter sector
// simply fails the test.
bool has_exfat_name(std::span<const std::uint8_t> sector) {
    return sector.size() >= 11 && std::memcmp(sector.data() + 3, exfat_name.data(), 8) == 0;
}

// Leaves out untouched and returns false when the product needs more than 64 bits, for example
// 2^32 times 2^32; a zero a always succeeds.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > UINT64_MAX / a) {
        return false;
    }
    out = a * b;
    return true;
}

// Returns false instead of wrapping, leaving out untouched, so callers can turn an impossible
// offset into an error.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a > UINT64_MAX - b) {
        return false;
    }
    out = a + b;
    return true;
}

// The boot sector fields the scan uses, with the shifts validated.
struct ExfatBoot {
    // Sector counts from the volume start; callers turn them into bytes by shifting by
    // sector_shift.
    std::uint32_t fat_offset_sectors = 0;
    std::uint32_t heap_offset_sectors = 0;
    std::uint32_t cluster_count = 0;
    std::uint32_t root_cluster = 0;
    // Log2 of bytes per sector, limited by parse_exfat_boot to 9..12, that is 512 to 4096 bytes.
    std::uint8_t sector_shift = 0;
    // Log2 of sectors per cluster, at most 25; the resulting cluster size can still exceed 32 bits
    // and is checked by exfat_cluster_bytes.
    std::uint8_t cluster_shift = 0;
};

// Reads fields at fixed byte offsets and rejects a sector shorter than 120 bytes or with a shift
// outside the accepted ranges. This keeps each later 1 << shift within 32 bits.
Result<ExfatBoot, RecoveryError> parse_exfat_boot(std::span<const std::uint8_t> sector) {
    if (sector.size() < 120 || sector[108] < 9 || sector[108] > 12 || sector[109] > 25) {
        return err(RecoveryError::invalid_structure("invalid exFAT shifts"));
    }
    ExfatBoot boot;
    boot.fat_offset_sectors = le32(sector, 80);
    boot.heap_offset_sectors = le32(sector, 88);
    boot.cluster_count = le32(sector, 92);
    boot.root_cluster = le32(sector, 96);
    boot.sector_shift = sector[108];
    boot.cluster_shift = sector[109];
    return boot;
}

// Compares the inclusive byte range first..last; both spans must hold at least last + 1 bytes,
// which the caller checks.
bool ranges_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  std::size_t first, std::size_t last) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(first),
                      a.begin() + static_cast<std::ptrdiff_t>(last + 1),
                      b.begin() + static_cast<std::ptrdiff_t>(first));
}

// Rounds up to whole clusters; for example, 5000 bytes in 4096-byte clusters gives 1 + 1 = 2.
// cluster_bytes must be non-zero.
std::uint64_t clusters_needed(std::uint64_t size, std::uint32_t cluster_bytes) {
    return size / cluster_bytes + (size % cluster_bytes != 0 ? 1 : 0);
}

} // namespace

// The region is 12 sectors: 11 summed sectors, then one sector that must repeat the 32-bit sum
// throughout. A short region or one without the exFAT name yields false rather than an error; only
// an overflowing 11 or 12 times sector_size is an error.
Result<bool, RecoveryError> exfat_boot_checksum_ok(std::span<const std::uint8_t> region,
                                                   std::uint64_t sector_size) {
    std::uint64_t checked_end = 0;
    std::uint64_t region_end = 0;
    if (!checked_mul(11, sector_size, checked_end) || !checked_mul(12, sector_size, region_end)) {
        return err(RecoveryError::byte_range_overflow());
    }
    if (region.size() < region_end || !has_exfat_name(region)) {
        return false;
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < checked_end; ++i) {
        // These three bytes are left out of the sum; same_boot_layout also leaves out 106, 107 and
        // 112 when comparing main and backup.
        if (i == 106 || i == 107 || i == 112) {
            continue;
        }
        // Rotates the sum right by one bit, then adds the byte.
        sum = ((sum >> 1) | (sum << 31)) + region[i];
    }
    // Each 4-byte word of the twelfth sector must equal the sum; with 512-byte sectors that is 128
    // words at bytes 5632..6143.
    for (std::uint64_t i = checked_end; i + 4 <= region_end; i += 4) {
        if (le32(region, static_cast<std::size_t>(i)) != sum) {
            return false;
        }
    }
    return true;
}

// Compares the main and backup boot sectors field range by field range. It skips bytes 0..2,
// 11..63 and the three bytes outside the checksum, so sectors that differ only there still count
// as the same layout.
bool same_boot_layout(std::span<const std::uint8_t> main_region,
                      std::span<const std::uint8_t> backup_region) {
    if (main_region.size() < 120 || backup_region.size() < 120) {
        return false;
    }
    return ranges_equal(main_region, backup_region, 3, 10) &&
           ranges_equal(main_region, backup_region, 64, 105) &&
           ranges_equal(main_region, backup_region, 108, 111) &&
           ranges_equal(main_region, backup_region, 113, 119);
}

// With shifts 12 and 25 the product is 2^37, which fails here instead of being truncated to 32
// bits.
Result<std::uint32_t, RecoveryError> exfat_cluster_bytes(const ExfatVolume& volume) {
    const std::uint64_t product =
        std::uint64_t{volume.bytes_per_sector} * std::uint64_t{volume.sectors_per_cluster};
    if (product > UINT32_MAX) {
        return err(RecoveryError::byte_range_overflow());
    }
    return static_cast<std::uint32_t>(product);
}

// Valid clusters run from 2 to cluster_count + 1, and cluster 2 starts at heap_offset. For
// example, cluster 5 with 4096-byte clusters lies at heap_offset + 12288.
Result<std::uint64_t, RecoveryError> exfat_cluster_offset(const ExfatVolume& volume,
                                                          std::uint32_t cluster) {
    // Clamped so a cluster_count near UINT32_MAX cannot wrap the limit to a small number.
    const std::uint32_t limit =
        volume.cluster_count > UINT32_MAX - 2 ? UINT32_MAX : volume.cluster_count + 2;
    if (cluster < 2 || cluster >= limit) {
        return err(RecoveryError::invalid_structure("exFAT cluster outside heap"));
    }
    KESTREL_TRY(const std::uint32_t cluster_bytes, exfat_cluster_bytes(volume));
    std::uint64_t relative = 0;
    std::uint64_t offset = 0;
    if (!checked_mul(cluster_bytes, cluster - 2u, relative) ||
        !checked_add(volume.heap_offset, relative, offset)) {
        return err(RecoveryError::byte_range_overflow());
    }
    return offset;
}

// Appends only when the cluster converts; on error the vector keeps whatever was pushed before.
Result<void, RecoveryError> next_exfat_cluster_offset(std::vector<std::uint64_t>& offsets,
                                                      const ExfatVolume& volume,
                                                      std::uint32_t cluster) {
    KESTREL_TRY(const std::uint64_t offset, exfat_cluster_offset(volume, cluster));
    offsets.push_back(offset);
    return Ok{};
}

// Converts at most count clusters in order; the first cluster outside the heap aborts with its
// error.
Result<std::vector<std::uint64_t>, RecoveryError>
exfat_cluster_offsets(std::span<const std::uint32_t> clusters, std::size_t count,
                      const ExfatVolume& volume) {
    std::vector<std::uint64_t> offsets;
    // Reserving the smaller size keeps a large count from allocating more than the clusters
    // supplied.
    offsets.reserve(std::min(count, clusters.size()));
    for (std::size_t i = 0; i < clusters.size() && i < count; ++i) {
        KESTREL_TRY_VOID(next_exfat_cluster_offset(offsets, volume, clusters[i]));
    }
    return offsets;
}

namespace {

// Chains of up to 65,536 clusters, with repeats found in constant time once they grow.
class ChainBuilder {
  public:
    explicit ChainBuilder(std::size_t max_clusters) : max_(max_clusters) {}
    // True when the chain is full or already holds the cluster, which would make a loop. Below 32
    // clusters a linear scan suffices; from 32 on, the set is built once from the chain and then
    // used for lookups.
    bool full_or_repeat(std::uint32_t cluster) {
        if (chain_.size() >= max_) {
            return true;
        }
        if (chain_.size() < 32) {
            return std::find(chain_.begin(), chain_.end(), cluster) != chain_.end();
        }
        // An empty set means it has not been built yet; at this point the chain holds at least 32
        // clusters, so after this fill it is never empty again.
        if (seen_.empty()) {
            seen_.insert(chain_.begin(), chain_.end());
        }
        return seen_.contains(cluster);
    }
    void append(std::uint32_t cluster) {
        chain_.push_back(cluster);
        // Once the set exists it must track every appended cluster, or repeats past the switch
        // point would go unnoticed.
        if (!seen_.empty()) {
            seen_.insert(cluster);
        }
    }
    std::size_t size() const { return chain_.size(); }
    // Moves the chain out; the builder holds nothing usable afterwards.
    std::vector<std::uint32_t> take() { return std::move(chain_); }

  private:
    // Cluster cap for the chain; full_or_repeat reports true once it is reached.
    std::size_t max_;
    // Clusters in FAT order, starting with the start cluster.
    std::vector<std::uint32_t> chain_;
    // Lookup copy of chain_, left empty until the chain reaches 32 clusters.
    std::unordered_set<std::uint32_t> seen_;
};

} // namespace

// Walks the FAT from start and collects clusters in order. It stops without error at a repeat, at
// max_clusters, when may_enter refuses, at an entry not wholly before readable_end, or at a next
// value below 2 or at least 0xFFFFFFF7. Only offset overflow and read failure are errors.
Result<std::vector<std::uint32_t>, RecoveryError>
follow_exfat_chain(FatEntryReader& fat, std::uint64_t fat_offset, std::uint32_t start,
                   std::size_t max_clusters, std::uint64_t readable_end,
                   const ChainMayEnter& may_enter) {
    ChainBuilder chain(max_clusters);
    // A start that cannot name a data cluster gives an empty chain rather than an error.
    if (start < 2 || start > 0xFFFFFFF7u) {
        return chain.take();
    }
    std::uint32_t cluster = start;
    // An empty may_enter admits every cluster. It is asked before appending, so a refused cluster
    // never appears in the chain.
    while (!chain.full_or_repeat(cluster) && (!may_enter || may_enter(cluster))) {
        chain.append(cluster);
        if (chain.size() == max_clusters) {
            break; // the entry after the last wanted cluster is never needed
        }
        std::uint64_t at = 0;
        // Entries are 4 bytes and indexed by cluster number, so cluster 10's entry is at
        // fat_offset + 40.
        if (!checked_add(fat_offset, std::uint64_t{cluster} * 4, at)) {
            return err(RecoveryError::byte_range_overflow());
        }
        // The entry must end by readable_end; the readable_end < 4 test keeps the subtraction from
        // wrapping.
        if (readable_end < 4 || at > readable_end - 4) {
            break;
        }
        KESTREL_TRY(const std::uint32_t next, fat.read(at));
        if (next < 2 || next >= 0xFFFFFFF7u) {
            break;
        }
        cluster = next;
    }
    return chain.take();
}

// Follows the chain with a fresh reader, the remaining parameters taking their declared defaults.
Result<std::vector<std::uint32_t>, RecoveryError>
follow_exfat_chain(ImageFileSource& source, std::uint64_t fat_offset, std::uint32_t start) {
    FatEntryReader fat(source);
    return follow_exfat_chain(fat, fat_offset, start);
}

namespace {

// A folder's entries read a chunk at a time, so a folder of any length, or one huge cluster,
// costs a window of a few chunks. Requests must move forward.
class DirectoryWindow {
  public:
    // chunk_ is the cluster size capped at 64 KiB. With the power-of-two cluster sizes used here
    // it divides the cluster size, so a chunk never straddles two clusters.
    DirectoryWindow(ImageFileSource& source, const ExfatVolume& volume,
                    std::span<const std::uint32_t> chain, std::uint32_t cluster_bytes)
        : source_(source), volume_(volume), chain_(chain), cluster_bytes_(cluster_bytes),
          chunk_(std::min<std::uint32_t>(cluster_bytes, 64 * 1024)) {}

    // Total entry slots across the chain; for example, 3 clusters of 4096 bytes give 384.
    std::uint64_t entries() const {
        return std::uint64_t{cluster_bytes_} * chain_.size() / entry_bytes;
    }

    // Entries first .. first + count - 1, all below entries().
    Result<std::span<const std::uint8_t>, RecoveryError> get(std::uint64_t first,
                                                             std::uint64_t count) {
        // first + count must not exceed entries(), and first must not move back before the
        // previous call's chunk, because dropped bytes are not reread.
        const std::uint64_t want_begin = first * entry_bytes;
        const std::uint64_t want_end = (first + count) * entry_bytes;
        // Rounds down to the chunk holding first; for example, entry 2050 with 64 KiB chunks gives
        // want_begin 65600 and keep_from 65536.
        const std::uint64_t keep_from = want_begin - want_begin % chunk_;
        if (keep_from > begin_) {
            // Never drops more than is buffered, so begin_ stays a multiple of the chunk size.
            const std::uint64_t drop = std::min<std::uint64_t>(keep_from - begin_, bytes_.size());
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
            begin_ += drop;
        }
        // Appends whole chunks until the buffer reaches want_end; begin_ and bytes_.size() only
        // change by chunk multiples.
        while (begin_ + bytes_.size() < want_end) {
            const std::uint64_t at = begin_ + bytes_.size(); // chunk-aligned
            KESTREL_TRY(const std::uint64_t cluster_offset,
                        exfat_cluster_offset(
                            volume_, chain_[static_cast<std::size_t>(at / cluster_bytes_)]));
            const std::size_t filled = bytes_.size();
            bytes_.resize(filled + chunk_);
            KESTREL_TRY_VOID(read_exact(source_, cluster_offset + at % cluster_bytes_,
                                        std::span(bytes_).subspan(filled)));
        }
        // The span points into bytes_ and is valid only until the next get, which may erase or
        // grow the buffer.
        return std::span<const std::uint8_t>(bytes_).subspan(
            static_cast<std::size_t>(want_begin - begin_),
            static_cast<std::size_t>(count * entry_bytes));
    }

  private:
    // source_ and volume_ are references and chain_ a view, so all three must outlive the window.
    ImageFileSource& source_;
    const ExfatVolume& volume_;
    std::span<const std::uint32_t> chain_;
    std::uint32_t cluster_bytes_;
    // Read and alignment unit; bytes_ always holds a whole number of chunks.
    std::uint32_t chunk_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t begin_ = 0; // folder position of bytes_[0]
};

// The root folder's clusters that lie before the end of the image and that no other volume read
// as a folder; they are then this volume's. The chain ends before its first cluster past the end,
// or at a cluster whose FAT entry lies past it (so whether the folder goes on is unknown); either
// counts as a folder read in part. It also ends before a cluster that another volume read, and
// the FAT is followed no further. A cluster outside the heap is left for the directory window to
// refuse.
Result<std::vector<std::uint32_t>, RecoveryError>
readable_root_chain(FatEntryReader& fat, const ExfatVolume& volume, std::uint32_t root,
                    std::uint32_t cluster_bytes, VolumeCut& cut, VolumeFolderReads& folders) {
    // Set by the filter for each cluster it examines; it is true at the end only if the follow
    // stopped before a cluster lying past the image end.
    bool past_end = false;
    KESTREL_TRY(std::vector<std::uint32_t> chain,
                follow_exfat_chain(fat, volume.fat_offset, root, max_chain_clusters,
                                   cut.readable_end, [&](std::uint32_t cluster) {
                                       // A cluster outside the heap is admitted here and only
                                       // refused later, when the window converts it.
                                       auto at = exfat_cluster_offset(volume, cluster);
                                       if (!at) {
                                           return true;
                                       }
                                       past_end = !cut.holds(*at, cluster_bytes);
                                       // take claims the cluster's bytes for this volume; a
                                       // refusal ends the chain before that cluster.
                                       return !past_end && folders.take(*at, cluster_bytes);
                                   }));
    if (past_end) {
        ++cut.folders_cut;
        return chain;
    }
    // Short of a full chain, the follow ends at a FAT entry past the end without reading it.
    std::uint64_t last_entry = 0;
    // A chain below the cap stopped for a reason. If its last cluster's FAT entry is not inside
    // the image, the follow stopped at readable_end, and the folder counts as cut. At the cap the
    // next entry was never wanted, so no cut is recorded.
    if (!chain.empty() && chain.size() < max_chain_clusters &&
        (!checked_add(volume.fat_offset, std::uint64_t{chain.back()} * 4, last_entry) ||
         !cut.holds(last_entry, 4))) {
        ++cut.folders_cut;
    }
    return chain;
}

} // namespace

// Gathers UTF-16 units from each entry after the first whose masked type is 0x41, taking up to 15
// units from byte 2 on, until name_length units are collected. An empty result, such as with no
// such entries or a zero length, becomes "_deleted".
std::string exfat_entry_name(std::span<const std::uint8_t> entry_set, std::uint8_t name_length) {
    std::vector<std::uint16_t> units;
    for (std::size_t at = entry_bytes;
         at + entry_bytes <= entry_set.size() && units.size() < name_length; at += entry_bytes) {
        if ((entry_set[at] & 0x7F) != 0x41) {
            continue;
        }
        for (std::size_t k = 0; k < 15 && units.size() < name_length; ++k) {
            units.push_back(le16(entry_set, at + 2 + 2 * k));
        }
    }
    std::string name = utf16_to_utf8(units);
    return name.empty() ? std::string("_deleted") : name;
}

// Returns the byte offsets of the boot sector, FAT, the root's first cluster and the bitmap's
// first cluster, stopping at the first one that cannot be derived. Failures are swallowed, so the
// result always holds at least the volume offset.
std::vector<std::uint64_t> exfat_structure_offsets(ImageFileSource& source, std::uint64_t capacity,
                                                   std::uint64_t offset,
                                                   std::span<const std::uint8_t> boot_sector) {
    std::vector<std::uint64_t> out{offset};
    auto boot = parse_exfat_boot(boot_sector);
    if (!boot) {
        return out;
    }
    ExfatVolume volume;
    // For example, 2048 FAT offset sectors with sector_shift 9 place the FAT 1 MiB into the
    // volume.
    const std::uint64_t fat_relative = std::uint64_t{boot->fat_offset_sectors}
                                       << boot->sector_shift;
    const std::uint64_t heap_relative = std::uint64_t{boot->heap_offset_sectors}
                                        << boot->sector_shift;
    if (!checked_add(offset, fat_relative, volume.fat_offset) ||
        !checked_add(offset, heap_relative, volume.heap_offset)) {
        return out;
    }
    out.push_back(volume.fat_offset);
    volume.bytes_per_sector = std::uint32_t{1} << boot->sector_shift;
    volume.sectors_per_cluster = std::uint32_t{1} << boot->cluster_shift;
    volume.cluster_count = boot->cluster_count;
    auto root = exfat_cluster_offset(volume, boot->root_cluster);
    if (!root) {
        return out;
    }
    out.push_back(*root);
    // The bitmap's entry is among the first few of the root folder.
    std::vector<std::uint8_t> first(volume.bytes_per_sector);
    if (!check_range_in_capacity(capacity, *root, first.size()) ||
        !read_exact(source, *root, first)) {
        return out;
    }
    // The scan ends at an entry whose first byte is 0, or at the end of the sector.
    for (std::size_t at = 0; at + entry_bytes <= first.size() && first[at] != 0;
         at += entry_bytes) {
        if (first[at] == 0x81) {
            // The bitmap's first cluster is read from byte 20 of that entry; an invalid cluster
            // adds nothing but still ends the search.
            if (auto bitmap = exfat_cluster_offset(volume, le32(first, at + 20))) {
                out.push_back(*bitmap);
            }
            break;
        }
    }
    return out;
}

// Checks both boot regions, chooses the sector to trust, and sets up the volume geometry and cut.
// It then walks the root folder's entries forward once, turning each deleted File entry set into a
// candidate. A failing boot check or differing layouts abort the scan with an error.
Result<FileSystemScan, RecoveryError> scan_exfat(ImageFileSource& source, std::uint64_t capacity,
                                                 std::uint64_t offset,
                                                 std::uint32_t partition_index,
                                                 std::span<const std::uint8_t> boot_sector,
                                                 FolderReads& folders) {
    KESTREL_TRY(const ExfatBoot main_boot, parse_exfat_boot(boot_sector));
    // Sector size in bytes, 512 to 4096 after parse_exfat_boot.
    const std::uint64_t s = std::uint64_t{1} << main_boot.sector_shift;
    // Each boot region is 12 sectors, with the backup directly after the main one; 512-byte
    // sectors make 6144 bytes each.
    const std::uint64_t region_bytes = 12 * s;
    std::uint64_t regions_end = 0;
    if (!checked_add(offset, 2 * region_bytes, regions_end)) {
        return err(RecoveryError::byte_range_overflow());
    }
    // If either region reaches past the image, the scan stops through cut_before_scan before
    // anything is read.
    if (regions_end > capacity) {
        return cut_before_scan(partition_index, FileSystemKind::Exfat, "The exFAT boot regions run",
                               capacity, regions_end);
    }
    std::vector<std::uint8_t> main_region(static_cast<std::size_t>(region_bytes));
    std::vector<std::uint8_t> backup_region(static_cast<std::size_t>(region_bytes));
    KESTREL_TRY_VOID(read_exact(source, offset, main_region));
    KESTREL_TRY_VOID(read_exact(source, offset + region_bytes, backup_region));
    // false means a bad checksum or name; an error comes only from overflow.
    KESTREL_TRY(const bool main_ok, exfat_boot_checksum_ok(main_region, s));
    KESTREL_TRY(const bool backup_ok, exfat_boot_checksum_ok(backup_region, s));

    FileSystemScan scan;
    scan.partition_index = partition_index;
    scan.kind = FileSystemKind::Exfat;
    // The third flag, using_backup_boot, is set below only when the backup sector is chosen.
    scan.validation = {main_ok, backup_ok, false};
    std::span<const std::uint8_t> chosen =
        std::span(main_region).first(static_cast<std::size_t>(s));
    // When both regions pass, they must describe the same layout, or the volume is refused rather
    // than one of them being picked.
    if (main_ok && backup_ok) {
        if (!same_boot_layout(main_region, backup_region)) {
            return err(
                RecoveryError::invalid_structure("exFAT main and backup boot layouts differ"));
        }
    } else if (main_ok) {
        scan.warnings.emplace_back(
            "exFAT main boot checksum is valid; backup boot checksum is invalid.");
    } else if (backup_ok) {
        scan.warnings.emplace_back(
            "exFAT main boot checksum is invalid; the validated backup boot region is used.");
        scan.validation.using_backup_boot = true;
        chosen = std::span(backup_region).first(static_cast<std::size_t>(s));
    } else {
        return err(RecoveryError::checksum_mismatch("exFAT main and backup boot regions"));
    }
    scan.warnings.emplace_back(
        "Complete preserved exFAT FAT chains are followed, including fragmented files.");
    scan.warnings.emplace_back("NoFatChain files and deleted files with cleared or incomplete FAT "
                               "chains are recovered contiguously and remain an explicit "
                               "limitation.");

    // The backup sector's fields pass the same shift test before they are used.
    KESTREL_TRY(const ExfatBoot boot, parse_exfat_boot(chosen));
    ExfatVolume volume;
    // Recomputed from the chosen sector, which may be the backup, not the main sector parsed
    // above.
    std::uint64_t fat_relative = std::uint64_t{boot.fat_offset_sectors} << boot.sector_shift;
    std::uint64_t heap_relative = std::uint64_t{boot.heap_offset_sectors} << boot.sector_shift;
    if (!checked_add(offset, fat_relative, volume.fat_offset) ||
        !checked_add(offset, heap_relative, volume.heap_offset)) {
        return err(RecoveryError::byte_range_overflow());
    }
    volume.bytes_per_sector = std::uint32_t{1} << boot.sector_shift;
    volume.sectors_per_cluster = std::uint32_t{1} << boot.cluster_shift;
    volume.cluster_count = boot.cluster_count;
    KESTREL_TRY(const std::uint32_t cluster_bytes, exfat_cluster_bytes(volume));
    // The volume's end is that of the heap, or of the FAT's entries where the FAT lies after it.
    const std::uint64_t heap_end_relative = std::uint64_t{cluster_bytes} * volume.cluster_count;
    // Counts the cluster_count + 2 four-byte entries, including the two before the first data
    // cluster; 1000 clusters give 4008 bytes.
    const std::uint64_t fat_bytes = 4 * (std::uint64_t{volume.cluster_count} + 2);
    std::uint64_t heap_end = 0;
    std::uint64_t fat_end = 0;
    if (!checked_add(volume.heap_offset, heap_end_relative, heap_end) ||
        !checked_add(volume.fat_offset, fat_bytes, fat_end)) {
        return err(RecoveryError::byte_range_overflow());
    }
    // The length runs from the heap start to whichever end is later; since heap_end is at least
    // heap_offset, the subtraction cannot wrap.
    KESTREL_TRY(VolumeCut cut, volume_cut(capacity, volume.heap_offset,
                                          std::max(heap_end, fat_end) - volume.heap_offset));
    // True when some FAT entries lie outside the image; it is used below to hold back files whose
    // chains end early.
    const bool fat_cut = !cut.holds(volume.fat_offset, fat_bytes);

    FatEntryReader fat(source);
    // Records this partition's folder claims in the FolderReads shared across volumes.
    VolumeFolderReads root_reads(folders, partition_index);
    KESTREL_TRY(
        std::vector<std::uint32_t> root_chain,
        readable_root_chain(fat, volume, boot.root_cluster, cluster_bytes, cut, root_reads));
    DirectoryWindow root(source, volume, root_chain, cluster_bytes);
    FileChains chains;
    std::uint64_t outside_heap = 0;
    // Same heap bound as exfat_cluster_offset, used to count out-of-heap files instead of failing
    // on them.
    const std::uint32_t limit =
        volume.cluster_count > UINT32_MAX - 2 ? UINT32_MAX : volume.cluster_count + 2;

    const std::uint64_t entries = root.entries();
    std::uint64_t i = 0;
    // i counts 32-byte entries. It steps by one past any entry that does not start a set, and by
    // the whole set otherwise.
    while (i < entries) {
        KESTREL_TRY(const std::span<const std::uint8_t> primary, root.get(i, 1));
        const std::uint8_t type = primary[0];
        // A type of 0 ends the directory; nothing after it is read.
        if (type == 0) {
            break;
        }
        const std::size_t secondary = primary[1];
        // A File entry has 2 to 18 secondaries; any other count is a stray byte, not a set.
        if ((type & 0x7F) != 0x05 || secondary < 2 || secondary > 18) {
            ++i;
            continue;
        }
        // A set that would run past the last entry ends the scan instead of being read in part.
        if (i + secondary >= entries) {
            break;
        }
        KESTREL_TRY(const std::span<const std::uint8_t> set, root.get(i, secondary + 1));
        const std::uint64_t file_entry = i;
        // i moves past the whole set before the checks below, so every continue skips the set as a
        // unit.
        i += secondary + 1;

        std::optional<std::size_t> stream;
        // Takes the first secondary whose masked type is 0x40; its flags, name length, first
        // cluster and data length describe the file.
        for (std::size_t k = 1; k <= secondary; ++k) {
            if ((set[k * entry_bytes] & 0x7F) == 0x40) {
                stream = k * entry_bytes;
                break;
            }
        }
        if (!stream) {
            continue;
        }
        const std::uint8_t flags = set[*stream + 1];
        const std::uint8_t name_length = set[*stream + 3];
        const std::uint32_t first_cluster = le32(set, *stream + 20);
        const std::uint64_t data_length = le64(set, *stream + 24);
        // A deleted folder's clusters hold directory entries, not a file to recover.
        const bool directory = (le16(set, 4) & exfat_directory_attribute) != 0;
        // An exact type of 0x05 means the high bit is clear, so the entry is no longer in use.
        // In-use entries, folders, empty files and files without a data cluster are skipped.
        if (type != 0x05 || directory || first_cluster < 2 || data_length == 0) {
            continue;
        }
        if (first_cluster >= limit) {
            ++outside_heap; // listed in the volume's warnings
            continue;
        }
        // Built before the offset lookup, which cannot fail here, since first_cluster lies between
        // 2 and the limit.
        std::string name = exfat_entry_name(set, name_length);
        KESTREL_TRY(const std::uint64_t data_offset, exfat_cluster_offset(volume, first_cluster));
        const std::uint64_t needed = clusters_needed(data_length, cluster_bytes);
        ClusterOffsets cluster_offsets;
        // With flag bit 0x02 set, no FAT chain is followed, offsets stay empty and the file is
        // taken as contiguous from data_offset.
        if ((flags & 0x02) == 0) {
            // Collects chain offsets for up to needed clusters, using this volume's chain follower
            // and cluster-to-offset converter.
            cluster_offsets = chains.offsets(
                first_cluster, needed,
                [&](std::uint32_t from, std::size_t n) {
                    return follow_exfat_chain(fat, volume.fat_offset, from, n);
                },
                [&](std::uint32_t c) { return exfat_cluster_offset(volume, c); });
        }
        // A single offset does not count as a chain, so such files are recovered as contiguous.
        const bool has_chain = cluster_offsets.size() >= 2;
        // Where the FAT is cut, a chain that ends too soon may go on in the missing part.
        const bool chain_maybe_cut = fat_cut && (flags & 0x02) == 0 && needed >= 2 && !has_chain;
        // Files whose data or chain does not lie wholly inside the image are counted in
        // files_left_out instead of listed.
        if (chain_maybe_cut ||
            !cut.holds_file(cluster_offsets, has_chain, data_offset, data_length, cluster_bytes)) {
            ++cut.files_left_out;
            continue;
        }
        CandidateScore score = score_candidate(source, data_offset, data_length, name, has_chain);

        RecoveryCandidate candidate;
        // Combines the partition with the File entry's byte position in the root folder; entry 7
        // on partition 0 gives "exfat:0:224".
        candidate.id = "exfat:" + std::to_string(partition_index) + ":" +
                       std::to_string(file_entry * entry_bytes);
        candidate.name = std::move(name);
        candidate.validation_notes = std::move(score.validation_notes);
        candidate.cluster_offsets = std::move(cluster_offsets);
        candidate.size = data_length;
        candidate.data_offset = data_offset;
        candidate.partition_index = partition_index;
        candidate.first_cluster = first_cluster;
        candidate.cluster_size = cluster_bytes;
        candidate.deleted = true;
        candidate.file_system = FileSystemKind::Exfat;
        candidate.recoverability =
            has_chain ? Recoverability::FatChain : Recoverability::ContiguousLikely;
        candidate.confidence = score.confidence;
        candidate.detected_kind = score.detected_kind;
        candidate.confidence_score = score.confidence_score;
        scan.candidates.push_back(std::move(candidate));
    }
    if (outside_heap != 0) {
        scan.warnings.push_back("Deleted entries skipped because their first cluster lies outside "
                                "the exFAT cluster heap: " +
                                std::to_string(outside_heap) + ".");
    }
    // Added after the loop so the folder and cut counts are complete.
    root_reads.put_warning(scan.warnings);
    cut.put_warnings(scan.warnings);
    return scan;
}

} // namespace kestrel::core
