// Readable failure messages for partition entries.
#pragma once

#include "kestrel/core/partition.hpp"

#include <ostream>

namespace kestrel::core {

// Prints a partition entry on one braced line for readable test failures, with a dash for an
// absent type code, type GUID or name.
inline void PrintTo(const PartitionEntry& e, std::ostream* os) {
    *os << "{index " << e.index << ", start " << e.start_lba << ", count " << e.sector_count
        << ", type " << (e.type_code ? std::to_string(*e.type_code) : "-") << ", guid "
        << e.type_guid.value_or("-") << ", name " << e.name.value_or("-") << "}";
}

} // namespace kestrel::core
