// FAT32 and exFAT scanning for deleted entries.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <vector>

namespace kestrel::core {

// One scan per partition, in table order. A partition that starts past the image's end, or on
// the sector where an earlier one starts, or whose boot sector or exFAT boot regions the end cuts,
// is listed with a warning and not scanned; any other failure ends the whole scan. No byte of the
// image is read as folder entries by two partitions: a volume does not read again what an
// earlier one read as a folder, and its warnings say so. So the files listed, and the time and
// memory the scan takes, follow the card, not how often its table names the same sectors.
Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource& source, std::uint64_t capacity, const PartitionTable& table);

// Byte offsets of what sets one volume's content apart from another's, for every partition of the
// table whose boot sector lies inside `capacity`: the boot sector, the FAT's start and the root
// folder's first cluster (exFAT: also the allocation bitmap). What cannot be read is left out.
std::vector<std::uint64_t> volume_structure_offsets(ImageFileSource& source, std::uint64_t capacity,
                                                    const PartitionTable& table);

} // namespace kestrel::core
