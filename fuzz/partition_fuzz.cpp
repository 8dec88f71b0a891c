// Bytes in as a whole image; the table reader must answer with a table or an error, nothing else.
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/partition.hpp"
#include "sparse_image.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kestrel::core;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void read_with(const std::string& path, std::uint64_t capacity, std::uint32_t sector) {
    auto source = open_image_source(path, file_backed_identity(path, capacity, sector));
    check(source.has_value());
    const auto table = read_partition_table(*source, capacity, sector);
    if (!table) {
        check(!display_recovery_error(table.error()).empty());
        return;
    }
    check(table->logical_sector_size == sector);
    if (table->scheme == PartitionScheme::SuperFloppy) {
        check(table->partitions.size() == 1 &&
              table->partitions[0].sector_count == capacity / sector);
    }
    std::uint32_t previous = 0;
    for (const auto& entry : table->partitions) {
        check(entry.index > previous && entry.sector_count > 0);
        previous = entry.index;
    }
    check(!pretty_json(serialize_partition_table(*table)).empty());
}

// Checksums are hard to hit by mutation; a second pass repairs both GPT CRCs of a 512-byte-sector
// layout so the entry walk sees mutated entries too.
std::vector<std::uint8_t> with_gpt_checksums(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image(data, data + size);
    if (size < 1024) {
        return image;
    }
    const std::span<std::uint8_t> header(image.data() + 512, 512);
    const std::uint32_t header_size = le32(header, 12);
    const std::uint64_t lba = le64(header, 72);
    const std::uint64_t length = std::uint64_t{le32(header, 80)} * le32(header, 84);
    if (lba < size / 512 && length <= size - lba * 512) {
        const std::span<const std::uint8_t> array(image.data() + lba * 512, length);
        store_le<std::uint32_t>(header, 88, kestrel::core::crc32(array));
    }
    if (header_size >= 92 && header_size <= 512) {
        store_le<std::uint32_t>(header, 16, 0);
        store_le<std::uint32_t>(header, 16, kestrel::core::crc32(header.first(header_size)));
    }
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // an empty image is refused when it is opened
    }
    const std::uint64_t capacity = kestrel::fuzz::store_image(data, size);
    if (capacity == 0) {
        return 0;
    }
    const std::string path = kestrel::fuzz::image_path();
    read_with(path, capacity, 512);
    read_with(path, capacity, 4096);

    // The checksum repair works on whole inputs only.
    if (!kestrel::fuzz::is_sparse(data, size)) {
        const auto sealed = with_gpt_checksums(data, size);
        check(kestrel::fuzz::store_image(sealed.data(), sealed.size()) == size);
        read_with(path, size, 512);
    }
    return 0;
}
