/*
 * Opens a disk image file as a read source and reads from it only within its device identity's
 * capacity. check_source_validity refuses identities that are or may be the system disk, or that
 * have a zero capacity or sector size. open_image_source runs that check, then opens the file
 * read-only and requires its length to equal the capacity. read_image_at clips reads at that
 * capacity, and read_image_exact turns any shortfall into an error.
 */
#include "kestrel/core/image.hpp"

namespace kestrel::core {

// Unknown is refused like a confirmed system disk: only a positive non-system status passes.
Result<void, SourceError> check_source_validity(const DeviceIdentity& identity) {
    switch (identity.system_disk_status) {
    case SystemDiskStatus::ConfirmedSystem:
        return err(SourceError::system_disk_blocked());
    case SystemDiskStatus::Unknown:
        return err(SourceError::system_disk_unknown());
    case SystemDiskStatus::ConfirmedNonSystem:
        break;
    }
    if (identity.capacity_bytes == 0) {
        return err(SourceError::zero_capacity());
    }
    if (identity.logical_sector_size == 0) {
        return err(SourceError::zero_sector_size());
    }
    return Ok{};
}

Result<ImageFileSource, SourceError> open_image_source(const std::filesystem::path& path,
                                                       DeviceIdentity identity) {
    // The identity is checked before the file is opened, so a refused identity never opens
    // anything.
    KESTREL_TRY_VOID(check_source_validity(identity));
    auto file = platform::File::open_read(path);
    if (!file) {
        return err(source_error_from_io_error(file.error()));
    }
    const auto length = file->length();
    if (!length) {
        return err(source_error_from_io_error(length.error()));
    }
    // A 1000-byte file against a capacity of 1024 fails with identity_mismatch naming this field.
    if (*length != identity.capacity_bytes) {
        return err(SourceError::identity_mismatch("capacity_bytes"));
    }
    return ImageFileSource(std::move(identity), std::move(file).value());
}

Result<std::uint64_t, SourceError> read_image_at(ImageFileSource& source, std::uint64_t offset,
                                                 std::span<std::uint8_t> buffer) {
    // Never past the length the source was opened with, even if the file has grown since.
    const std::uint64_t capacity = source.identity().capacity_bytes;
    // Reading at or past the end is not an error; it reports zero bytes.
    if (offset >= capacity) {
        return std::uint64_t{0};
    }
    // The subtraction cannot underflow, because offset < capacity here. With capacity 1024, offset
    // 1000 and a 64-byte buffer, the read is cut to 24 bytes.
    if (buffer.size() > capacity - offset) {
        buffer = buffer.first(static_cast<std::size_t>(capacity - offset));
    }
    auto n = source.file().read_at(offset, buffer);
    if (!n) {
        return err(source_error_from_io_error(n.error()));
    }
    return *n;
}

Result<void, SourceError> read_image_exact(ImageFileSource& source, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer) {
    // A read clipped at the capacity counts as short: 64 bytes asked at offset 1000 of 1024 yields
    // short_read(64, 24).
    KESTREL_TRY(const std::uint64_t n, read_image_at(source, offset, buffer));
    if (n != buffer.size()) {
        return err(SourceError::short_read(buffer.size(), n));
    }
    return Ok{};
}

} // namespace kestrel::core
