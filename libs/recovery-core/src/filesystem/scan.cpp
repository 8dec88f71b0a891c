#include "kestrel/core/scan.hpp"

#include "filesystem/filesystem.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestrel::core {

namespace {

bool bytes_equal(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() &&
           std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// A partition whose volume was not read, or is neither FAT32 nor exFAT; `warning` says which.
FileSystemScan unknown_scan(std::uint32_t partition_index, std::string warning) {
    FileSystemScan scan;
    scan.partition_index = partition_index;
    scan.kind = FileSystemKind::Unknown;
    scan.warnings.push_back(std::move(warning));
    return scan;
}

// A volume is what its boot sector says, so entries that start on one sector name one volume,
// however often a table repeats it: each is read once, by the first entry that starts there.
class VolumeStarts {
  public:
    // The index of the earlier partition that starts at `offset`, or nothing for the first.
    std::optional<std::uint32_t> earlier(std::uint64_t offset, std::uint32_t partition_index) {
        const auto [at, first] = first_.try_emplace(offset, partition_index);
        return first ? std::nullopt : std::optional(at->second);
    }

  private:
    std::unordered_map<std::uint64_t, std::uint32_t> first_;
};

// Where each partition's boot sector lies, or nothing when the offset overflows.
std::optional<std::uint64_t> volume_offset(const PartitionEntry& partition, std::uint32_t sector) {
    if (sector != 0 && partition.start_lba > UINT64_MAX / sector) {
        return std::nullopt;
    }
    return partition.start_lba * sector;
}

bool is_exfat_boot(std::span<const std::uint8_t> boot) {
    return bytes_equal(boot, 3, "EXFAT   ");
}

bool is_fat32_boot(std::span<const std::uint8_t> boot) {
    return bytes_equal(boot, 82, "FAT32   ");
}

} // namespace

std::vector<std::uint64_t> volume_structure_offsets(ImageFileSource& source, std::uint64_t capacity,
                                                    const PartitionTable& table) {
    const std::uint32_t sector = table.logical_sector_size;
    std::vector<std::uint64_t> out;
    std::vector<std::uint8_t> boot(sector);
    VolumeStarts starts;
    for (const PartitionEntry& partition : table.partitions) {
        const auto offset = volume_offset(partition, sector);
        if (!offset || *offset >= capacity || starts.earlier(*offset, partition.index) ||
            !read_exact(source, *offset, boot)) {
            continue;
        }
        std::vector<std::uint64_t> found{*offset};
        if (is_exfat_boot(boot)) {
            found = exfat_structure_offsets(source, capacity, *offset, boot);
        } else if (is_fat32_boot(boot)) {
            found = fat32_structure_offsets(boot, *offset);
        }
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource& source, std::uint64_t capacity, const PartitionTable& table) {
    const std::uint32_t sector = table.logical_sector_size;
    std::vector<FileSystemScan> scans;
    std::vector<std::uint8_t> boot(sector);
    VolumeStarts starts;
    FolderReads folders;
    for (const PartitionEntry& partition : table.partitions) {
        const auto start = volume_offset(partition, sector);
        if (!start) {
            return err(RecoveryError::byte_range_overflow());
        }
        const std::uint64_t offset = *start;
        if (offset >= capacity) {
            // Kept in the list with a warning, so a cut image does not look complete.
            scans.push_back(
                unknown_scan(partition.index,
                             "Partition starts beyond the end of the image and was not scanned."));
            continue;
        }
        if (const auto first = starts.earlier(offset, partition.index)) {
            const std::string first_text = std::to_string(*first);
            scans.push_back(
                unknown_scan(partition.index, "Partition starts at the same sector as partition " +
                                                  first_text + " and was not scanned again."));
            continue;
        }
        if (sector > capacity - offset) {
            scans.push_back(cut_before_scan(partition.index, FileSystemKind::Unknown,
                                            "The boot sector runs", capacity, offset + sector));
            continue;
        }
        KESTREL_TRY_VOID(read_exact(source, offset, boot));
        if (is_exfat_boot(boot)) {
            KESTREL_TRY(FileSystemScan scan,
                        scan_exfat(source, capacity, offset, partition.index, boot, folders));
            scans.push_back(std::move(scan));
        } else if (is_fat32_boot(boot)) {
            KESTREL_TRY(FileSystemScan scan,
                        scan_fat32(source, capacity, offset, partition.index, boot, folders));
            scans.push_back(std::move(scan));
        } else {
            scans.push_back(unknown_scan(partition.index, "FAT32/exFAT signature not found"));
        }
    }
    return scans;
}

} // namespace kestrel::core
