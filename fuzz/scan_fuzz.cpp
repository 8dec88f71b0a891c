// Feeds arbitrary bytes as a whole-device image and as a one-partition table to the scan.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kestrel/core/image.hpp"
#include "kestrel/core/scan.hpp"

using namespace kestrel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int fd = memfd_create("scan", 0);
    if (fd < 0) {
        return 0;
    }
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto source = open_image_source(path, file_backed_identity(path, size, 512));
    if (source) {
        // The last byte picks the start sector of a second partition.
        const PartitionTable table{PartitionScheme::Mbr, 512,
                                   {{1, 0, size / 512, {}, {}, {}},
                                    {2, data[size - 1], size / 512, {}, {}, {}}}};
        (void)scan_file_systems(*source, size, table);
    }
    close(fd);
    return 0;
}
