// Partition layout of an image: MBR, GPT, or one whole-device volume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/result.hpp"

namespace kestrel::core {

// SuperFloppy is the case with no partition table: one volume spans the whole device, and it is
// also the default scheme of a PartitionTable.
enum class PartitionScheme : std::uint8_t { SuperFloppy, Mbr, Gpt };
std::string_view partition_scheme_text(PartitionScheme scheme);

// start_lba and sector_count are in logical sectors, so the byte offset is start_lba times the
// table's logical_sector_size (2048 × 512 = 1048576).
struct PartitionEntry {
    std::uint32_t index = 0;
    std::uint64_t start_lba = 0;
    std::uint64_t sector_count = 0;
    std::optional<std::uint8_t> type_code;
    std::optional<std::string> type_guid;
    std::optional<std::string> name;

    // Defaulted equality compares every field, so an unset optional differs from a set one.
    bool operator==(const PartitionEntry&) const = default;
};

struct PartitionTable {
    PartitionScheme scheme = PartitionScheme::SuperFloppy;
    std::uint32_t logical_sector_size = 0;
    std::vector<PartitionEntry> partitions;

    // Entries compare in order, so the same partitions listed in another order are unequal.
    bool operator==(const PartitionTable&) const = default;
};

Result<PartitionTable, RecoveryError> read_partition_table(ImageFileSource& source,
                                                           std::uint64_t capacity,
                                                           std::uint32_t logical_sector_size);
Result<PartitionTable, RecoveryError> read_gpt(ImageFileSource& source, std::uint64_t capacity,
                                               std::uint32_t logical_sector_size);
// Reads only the given first-sector bytes and needs no source, so it can be run on a buffer alone.
Result<std::vector<PartitionEntry>, RecoveryError>
read_mbr_entries(std::span<const std::uint8_t> sector0);
PartitionTable whole_device_table(std::uint64_t capacity, std::uint32_t logical_sector_size);
Result<std::string, RecoveryError> guid_text(std::span<const std::uint8_t> bytes);
std::optional<std::string> gpt_entry_name(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
Result<void, RecoveryError> check_range_in_capacity(std::uint64_t capacity, std::uint64_t offset,
                                                    std::uint64_t length);

} // namespace kestrel::core
