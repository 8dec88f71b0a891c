/*
 * Scans a disk image file read-only in three steps: give the file an identity, read its partition
 * table, then scan its file systems. Any failure along the way stops the scan and is returned as
 * display text. image_file_identity is also used by the recovery job, so both jobs describe the
 * same image the same way.
 */
#include "jobs/scan_job.hpp"

#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/scan.hpp"

namespace kestrel::app {

namespace {
// Every image file is treated as having 512-byte sectors, whatever device it came from.
constexpr std::uint32_t image_sector_size = 512;
}

Result<core::DeviceIdentity, std::string> image_file_identity(const std::filesystem::path& image) {
    // The file's length becomes the identity's capacity.
    auto length = core::platform::path_length(image);
    if (!length) {
        return err(length.error().text());
    }
    return core::file_backed_identity(core::platform::path_text(image), *length, image_sector_size);
}

Result<ScanOutput, std::string> run_scan_job(std::filesystem::path image) {
    KESTREL_TRY(core::DeviceIdentity identity, image_file_identity(image));
    // Saved before the identity is moved into the source, because both later steps need the
    // capacity.
    const std::uint64_t capacity = identity.capacity_bytes;
    auto source = core::open_image_source(image, std::move(identity));
    if (!source) {
        return err(core::display_source_error(source.error()));
    }
    auto table = core::read_partition_table(*source, capacity, image_sector_size);
    if (!table) {
        return err(core::display_recovery_error(table.error()));
    }
    // The scan is guided by the partition table just read, using the same capacity.
    auto scans = core::scan_file_systems(*source, capacity, *table);
    if (!scans) {
        return err(core::display_recovery_error(scans.error()));
    }
    return ScanOutput{std::move(scans).value(), capacity};
}

} // namespace kestrel::app
