// FAT32 and exFAT scanning for deleted entries.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

namespace kestrel::core {

// One scan per partition that starts inside the image, in table order; all or nothing.
Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource& source, std::uint64_t capacity, const PartitionTable& table);

} // namespace kestrel::core
