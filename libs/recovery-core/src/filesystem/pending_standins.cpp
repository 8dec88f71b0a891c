// Temporary stand-ins until the partition and detection work is merged; delete then.
#include "kestrel/core/detect.hpp"
#include "kestrel/core/partition.hpp"

namespace kestrel::core {

// Checks for 64-bit wraparound first, so that `offset + length` can be compared with the capacity.
// A range may end exactly at the capacity: offset 4096 with length 512 fits a capacity of 4608. A
// zero length fits at any offset up to the capacity.
Result<void, RecoveryError> check_range_in_capacity(std::uint64_t capacity, std::uint64_t offset,
                                                    std::uint64_t length) {
    if (offset > UINT64_MAX - length) {
        return err(RecoveryError::byte_range_overflow());
    }
    if (offset + length > capacity) {
        return err(RecoveryError::byte_range_exceeds_source(offset, length, capacity));
    }
    return Ok{};
}

CandidateScore score_candidate(ImageFileSource&, std::uint64_t, std::uint64_t, std::string_view,
                               bool) {
    return {};
}

Result<PartitionTable, RecoveryError> read_partition_table(ImageFileSource&,
                                                           std::uint64_t capacity,
                                                           std::uint32_t logical_sector_size) {
    PartitionTable table;
    table.scheme = PartitionScheme::SuperFloppy;
    table.logical_sector_size = logical_sector_size;
    // One partition from sector 0 over the capacity in whole sectors. For example, 1000 bytes at
    // 512 per sector give 1 sector, and the 488 bytes left over are not counted.
    table.partitions.push_back({1, 0, capacity / logical_sector_size, {}, {}, {}});
    return table;
}

} // namespace kestrel::core
