// Opens an image, reads its partition table and scans it; prints the candidate count.
#include <cstdio>
#include <filesystem>

#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/scan.hpp"

using namespace kestrel::core;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scan_bench <image>\n");
        return 2;
    }
    // The file system's size for the image is the capacity for the identity, the table read and
    // the scan; a failed stat exits with 2, as a usage error does.
    const std::filesystem::path path = platform::path_from_text(argv[1]);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        std::fprintf(stderr, "cannot stat image\n");
        return 2;
    }
    // A 512-byte sector size is assumed for both the identity and the table read.
    auto source = open_image_source(path, file_backed_identity(argv[1], size, 512));
    if (!source) {
        std::fprintf(stderr, "%s\n", display_source_error(source.error()).c_str());
        return 1;
    }
    auto table = read_partition_table(*source, size, 512);
    if (!table) {
        std::fprintf(stderr, "%s\n", display_recovery_error(table.error()).c_str());
        return 1;
    }
    // The scan needs the table read above, and each failing stage prints its own error text and
    // exits with 1.
    auto scans = scan_file_systems(*source, size, *table);
    if (!scans) {
        std::fprintf(stderr, "%s\n", display_recovery_error(scans.error()).c_str());
        return 1;
    }
    std::size_t candidates = 0;
    // Candidates are summed over every scanned file system, so each run prints a single number
    // that can be compared.
    for (const auto& scan : *scans) {
        candidates += scan.candidates.size();
    }
    std::printf("%zu\n", candidates);
    return 0;
}
