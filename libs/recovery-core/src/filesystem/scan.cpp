#include "kestrel/core/scan.hpp"

#include "filesystem/filesystem.hpp"

#include <algorithm>
#include <cstring>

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

} // namespace

Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource& source, std::uint64_t capacity, const PartitionTable& table) {
    const std::uint32_t sector = table.logical_sector_size;
    std::vector<FileSystemScan> scans;
    std::vector<std::uint8_t> boot(sector);
    for (const PartitionEntry& partition : table.partitions) {
        if (sector != 0 && partition.start_lba > UINT64_MAX / sector) {
            return err(RecoveryError::byte_range_overflow());
        }
        const std::uint64_t offset = partition.start_lba * sector;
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
        KESTREL_TRY_VOID(read_exact(source, offset, boot));
        if (bytes_equal(boot, 3, "EXFAT   ")) {
            KESTREL_TRY(FileSystemScan scan,
                        scan_exfat(source, capacity, offset, partition.index, boot));
            scans.push_back(std::move(scan));
        } else if (bytes_equal(boot, 82, "FAT32   ")) {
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
