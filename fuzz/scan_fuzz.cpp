// Feeds an image, given whole or as sectors of a large sparse image (sparse_image.hpp), to the
// scan under a two-partition table and under the table its own first sectors hold.
#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/scan.hpp"
#include "sparse_image.hpp"

#include <cstdint>
#include <string>

using namespace kestrel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t capacity = kestrel::fuzz::store_image(data, size);
    if (capacity == 0) {
        return 0;
    }
    const std::string path = kestrel::fuzz::image_path();
    auto source = open_image_source(path, file_backed_identity(path, capacity, 512));
    if (source) {
        // The last byte picks the start sector of a second partition.
        const PartitionTable table{
            PartitionScheme::Mbr,
            512,
            {{1, 0, capacity / 512, {}, {}, {}}, {2, data[size - 1], capacity / 512, {}, {}, {}}}};
        (void)scan_file_systems(*source, capacity, table);
        if (const auto own = read_partition_table(*source, capacity, 512)) {
            (void)scan_file_systems(*source, capacity, *own);
        }
    }
    return 0;
}
