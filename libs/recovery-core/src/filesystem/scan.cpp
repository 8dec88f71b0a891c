#include "kestrel/core/scan.hpp"

#include "filesystem/filesystem.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestrel::core {

namespace {

bool bytes_equal(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() &&
           std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

FileSystemScan unknown_scan(std::uint32_t partition_index) {
    FileSystemScan scan;
    scan.partition_index = partition_index;
    scan.kind = FileSystemKind::Unknown;
    scan.warnings.emplace_back("FAT32/exFAT signature not found");
    return scan;
}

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
    for (const PartitionEntry& partition : table.partitions) {
        const auto offset = volume_offset(partition, sector);
        if (!offset || *offset >= capacity || !read_exact(source, *offset, boot)) {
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
    for (const PartitionEntry& partition : table.partitions) {
        const auto start = volume_offset(partition, sector);
        if (!start) {
            return err(RecoveryError::byte_range_overflow());
        }
        const std::uint64_t offset = *start;
        if (offset >= capacity) {
            // Kept in the list with a warning, so a cut image does not look complete.
            FileSystemScan beyond;
            beyond.partition_index = partition.index;
            beyond.kind = FileSystemKind::Unknown;
            beyond.warnings.emplace_back(
                "Partition starts beyond the end of the image and was not scanned.");
            scans.push_back(std::move(beyond));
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
                        scan_exfat(source, capacity, offset, partition.index, boot));
            scans.push_back(std::move(scan));
        } else if (is_fat32_boot(boot)) {
            KESTREL_TRY(FileSystemScan scan,
                        scan_fat32(source, capacity, offset, partition.index, boot));
            scans.push_back(std::move(scan));
        } else {
            scans.push_back(unknown_scan(partition.index));
        }
    }
    return scans;
}

} // namespace kestrel::core
