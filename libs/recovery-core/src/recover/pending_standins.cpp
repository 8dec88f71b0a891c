// Temporary stand-in for the file-system scan being built on another branch; removed once it lands.
#include "kestrel/core/scan.hpp"

namespace kestrel::core {

Result<std::vector<FileSystemScan>, RecoveryError>
scan_file_systems(ImageFileSource&, std::uint64_t, const PartitionTable&) {
    return err(RecoveryError::unsupported("file-system scan is not available in this build"));
}

} // namespace kestrel::core
