#include "kestrel/core/imaging.hpp"

#include "kestrel/core/image.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/scan.hpp"

#include <algorithm>
#include <limits>

namespace kestrel::core {

namespace {

// Read-write without truncation; created (new) when missing. Only a plain file is ever written:
// a name swapped for a link to a device since it was checked is refused here.
Result<platform::File, IoError> open_destination(const std::filesystem::path& path) {
    auto opened = platform::File::open_read_write_existing(path);
    if (!opened && opened.error().kind == IoErrorKind::NotFound) {
        // A fresh file is empty, so it is only ever written, never read back.
        auto created = platform::File::create_new(path);
        if (created || created.error().kind != IoErrorKind::AlreadyExists) {
            opened = std::move(created);
        } else {
            // Made by someone else meanwhile, or a link that leads nowhere: one more look only.
            opened = platform::File::open_read_write_existing(path);
        }
    }
    if (!opened) {
        return opened;
    }
    KESTREL_TRY(const bool regular, opened->is_regular_file());
    if (!regular) {
        return err(IoError::custom(IoErrorKind::InvalidInput, "image destination is not a file"));
    }
    return opened;
}

// How many chunks spread over the prefix a resume compares at least.
constexpr std::uint64_t kSpreadChunks = 16;

// The chunks a resume compares with the drive, in ascending order: those holding each volume's
// boot sector, FAT and root folder as the partial image's own partition table places them, and
// chunks spread evenly over the prefix, its first and last among them. Cards of one make share
// their first MiB and are empty where a run stopped, so neither alone tells two of them apart.
std::vector<std::uint64_t> resume_check_chunks(platform::File& image,
                                               const DeviceIdentity& identity, std::uint64_t prefix,
                                               std::uint64_t chunk_size) {
    const std::uint64_t chunks = (prefix - 1) / chunk_size + 1;
    std::vector<std::uint64_t> starts;
    if (chunks <= kSpreadChunks) {
        for (std::uint64_t i = 0; i < chunks; ++i) {
            starts.push_back(i * chunk_size);
        }
    } else {
        for (std::uint64_t i = 0; i < kSpreadChunks; ++i) {
            starts.push_back(i * (chunks - 1) / (kSpreadChunks - 1) * chunk_size);
        }
    }
    // Read through the run's own handle: the name may lead elsewhere by now.
    ImageFileSource partial(identity, std::move(image));
    if (auto table = read_partition_table(partial, prefix, identity.logical_sector_size)) {
        for (const std::uint64_t at : volume_structure_offsets(partial, prefix, *table)) {
            if (at < prefix) {
                starts.push_back(at / chunk_size * chunk_size);
            }
        }
    }
    image = std::move(partial.file());
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

// The image must hold what the drive holds in the chunks of resume_check_chunks, leaving out the
// ranges recorded as unreadable. SD cards behind one reader share its serial, so the identity
// alone cannot tell two cards of a size apart.
Result<void, RecoveryError> verify_drive_matches_prefix(ImagingReader& source,
                                                        platform::File& image, std::uint64_t prefix,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t sector, std::uint8_t retries,
                                                        const std::vector<ReadErrorRange>& known) {
    if (prefix == 0) {
        return Ok{};
    }
    std::vector<std::uint8_t> drive_bytes(static_cast<std::size_t>(std::min(chunk_size, prefix)));
    const std::vector<std::uint64_t> starts =
        resume_check_chunks(image, source.identity(), prefix, chunk_size);
    std::vector<std::uint8_t> image_bytes;
    for (const std::uint64_t start : starts) {
        const auto n = static_cast<std::size_t>(std::min(chunk_size, prefix - start));
        const std::span<std::uint8_t> drive(drive_bytes.data(), n);
        std::vector<ReadErrorRange> unreadable;
        if (auto read = read_with_retries(source, start, drive, retries); !read) {
            if (read.error().kind() != SourceError::Kind::Io) {
                return read.take_error();
            }
            KESTREL_TRY_VOID(
                read_chunk_by_sectors(source, start, drive, sector, retries, unreadable));
        }
        image_bytes.resize(n);
        auto got = image.read_at(start, image_bytes);
        if (!got) {
            return err(RecoveryError::io(std::move(got).error()));
        }
        if (*got != n) {
            return err(RecoveryError::image_changed()); // it was as long as the prefix
        }
        const auto skipped = [&](std::uint64_t at) {
            const auto inside = [at](const ReadErrorRange& r) {
                return at >= r.offset && at - r.offset < r.length;
            };
            return std::any_of(known.begin(), known.end(), inside) ||
                   std::any_of(unreadable.begin(), unreadable.end(), inside);
        };
        for (std::uint64_t at = 0; at < n; at += sector) {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(sector, n - at));
            if (!skipped(start + at) &&
                !std::equal(drive.begin() + static_cast<std::ptrdiff_t>(at),
                            drive.begin() + static_cast<std::ptrdiff_t>(at + len),
                            image_bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                return err(RecoveryError::checksum_mismatch(
                    "drive content does not match the partial image; this is not the drive "
                    "imaged before"));
            }
        }
    }
    return Ok{};
}

// The engine's reader over a drive; the identity match itself is not acted on.
class DeviceReader final : public ImagingReader {
  public:
    explicit DeviceReader(DeviceSource& source) : source_(source) {}
    const DeviceIdentity& identity() const override { return source_.identity(); }
    Result<void, SourceError> read(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        auto matched = read_device_at(source_, offset, buffer);
        if (!matched) {
            return err(std::move(matched).error());
        }
        return Ok{};
    }
    void read_ahead(std::uint64_t offset, std::uint64_t length) override {
        read_ahead_device(source_, offset, length);
    }

  private:
    DeviceSource& source_;
};

// How far ahead of the chunk in hand the drive is asked to read: enough that a slow flush of the
// image or its checkpoint does not leave the drive idle.
constexpr std::uint64_t kReadAheadChunks = 16;

// Asks for [from, to) cut to the drive's end; each byte is asked for once, as the window moves.
void read_ahead_range(ImagingReader& source, std::uint64_t from, std::uint64_t to,
                      std::uint64_t capacity) {
    to = std::min(to, capacity);
    if (from < to) {
        source.read_ahead(from, to - from);
    }
}

// A length outside [least, most] is another process's doing.
Result<void, RecoveryError> expect_length(const platform::File& image, std::uint64_t least,
                                          std::uint64_t most) {
    auto length = image.length();
    if (!length) {
        return err(RecoveryError::io(std::move(length).error()));
    }
    if (*length < least || *length > most) {
        return err(RecoveryError::image_changed());
    }
    return Ok{};
}

constexpr std::uint64_t kAnyLength = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace

Result<void, SourceError> read_with_retries(ImagingReader& source, std::uint64_t offset,
                                            std::span<std::uint8_t> buffer, std::uint8_t retries) {
    for (unsigned attempt = 0;; ++attempt) {
        auto read = source.read(offset, buffer);
        if (read || read.error().kind() != SourceError::Kind::Io || attempt >= retries) {
            return read;
        }
    }
}

Result<void, RecoveryError> read_chunk_by_sectors(ImagingReader& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer,
                                                  std::uint64_t sector_size, std::uint8_t retries,
                                                  std::vector<ReadErrorRange>& read_errors) {
    if (sector_size == 0 || buffer.size() % sector_size != 0) {
        return err(RecoveryError::invalid_structure(
            "image read-error fallback requires sector-aligned chunks"));
    }
    const std::uint64_t sectors = buffer.size() / sector_size;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t i = 0; i < sectors; ++i) {
        if (i > kMax / sector_size || offset > kMax - i * sector_size) {
            return err(RecoveryError::byte_range_overflow());
        }
        const std::uint64_t sector_offset = offset + i * sector_size;
        const auto piece = buffer.subspan(static_cast<std::size_t>(i * sector_size),
                                          static_cast<std::size_t>(sector_size));
        auto read = read_with_retries(source, sector_offset, piece, retries);
        if (read) {
            continue;
        }
        if (read.error().kind() != SourceError::Kind::Io) {
            return read.take_error();
        }
        std::fill(piece.begin(), piece.end(), std::uint8_t{0});
        KESTREL_TRY_VOID(add_read_error(read_errors, sector_offset, sector_size,
                                        display_source_error(read.error())));
    }
    return Ok{};
}

Result<ImageResult, RecoveryError>
create_image(ImagingReader& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, CheckpointStore& store) {
    const std::uint64_t sector = source.identity().logical_sector_size;
    if (options.chunk_size == 0 || sector == 0 || options.chunk_size % sector != 0) {
        return err(RecoveryError::invalid_structure(
            "image chunk size must be a non-zero sector multiple"));
    }
    if (!options.allow_resume && platform::path_metadata_exists(destination)) {
        return err(RecoveryError::destination_already_exists());
    }
    auto opened = open_destination(destination);
    if (!opened) {
        return err(RecoveryError::io(std::move(opened).error()));
    }
    return create_image(source, *opened, options, checkpoint, progress, store);
}

Result<ImageResult, RecoveryError> create_image(ImagingReader& source, platform::File& image,
                                                const ImagingOptions& options,
                                                const std::optional<ImageCheckpoint>& checkpoint,
                                                const ProgressCallback& progress,
                                                CheckpointStore& store) {
    const DeviceIdentity identity = source.identity();
    const std::uint64_t capacity = identity.capacity_bytes;
    const std::uint64_t sector = identity.logical_sector_size;
    if (options.chunk_size == 0 || sector == 0 || options.chunk_size % sector != 0) {
        return err(RecoveryError::invalid_structure(
            "image chunk size must be a non-zero sector multiple"));
    }
    auto regular = image.is_regular_file();
    if (!regular) {
        return err(RecoveryError::io(std::move(regular).error()));
    }
    if (!*regular) {
        return err(RecoveryError::io(
            IoError::custom(IoErrorKind::InvalidInput, "image destination is not a file")));
    }
    auto length = image.length();
    if (!length) {
        return err(RecoveryError::io(std::move(length).error()));
    }
    std::uint64_t resumed_from = *length;
    if (resumed_from > capacity) {
        return err(RecoveryError::byte_range_exceeds_source(0, resumed_from, capacity));
    }
    // A run stopped between writing a chunk and storing its checkpoint leaves a chunk that was
    // never confirmed, and a power cut can leave several, the image's writes having reached the
    // disk before the checkpoint's: the tail is cut off below once the checkpoint has proved the
    // rest.
    const bool unconfirmed_tail = checkpoint && resumed_from > checkpoint->bytes_written;
    if (unconfirmed_tail) {
        resumed_from = checkpoint->bytes_written;
    }
    if (resumed_from % sector != 0) {
        return err(RecoveryError::invalid_structure("partial image is not sector aligned"));
    }
    if (resumed_from > 0 && !checkpoint) {
        return err(
            RecoveryError::invalid_structure("partial image checkpoint is required for resume"));
    }
    std::vector<ReadErrorRange> read_errors;
    if (checkpoint) {
        KESTREL_TRY_VOID(validate_image_checkpoint(*checkpoint, identity, resumed_from));
        read_errors = checkpoint->read_errors;
    }
    platform::Sha256 digest;
    if (auto hashed = hash_partial_image_prefix(image, resumed_from, digest); !hashed) {
        // Shorter than it just was: another process cut it.
        KESTREL_TRY_VOID(expect_length(image, resumed_from, kAnyLength));
        return err(std::move(hashed).error());
    }
    std::string prefix = finish_sha256_hex(digest);
    if (checkpoint && prefix != checkpoint->image_prefix_sha256) {
        return err(
            RecoveryError::checksum_mismatch("partial image prefix does not match checkpoint"));
    }
    // One buffer for every chunk; never larger than the biggest chunk this run reads.
    const std::uint64_t remaining = capacity - resumed_from;
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(remaining < options.chunk_size ? remaining : options.chunk_size),
        0);

    // A finished image proved by its checkpoint is reported as it is, without reading the drive:
    // a run killed after its last chunk but before its result was written left it so.
    if (resumed_from < capacity) {
        KESTREL_TRY_VOID(verify_drive_matches_prefix(source, image, resumed_from,
                                                     options.chunk_size, sector,
                                                     options.read_retries, read_errors));
    }
    if (unconfirmed_tail) {
        // A cut to a length grows an image that is shorter by then, with zeros where the digest
        // counts the drive's bytes: looked up once more, a length below the checkpoint's is
        // another process's cut since the prefix was proved.
        KESTREL_TRY_VOID(expect_length(image, resumed_from, kAnyLength));
        if (auto cut = image.set_length(resumed_from); !cut) {
            return err(RecoveryError::io(std::move(cut).error()));
        }
    }

    KESTREL_TRY_VOID(store.stage(
        build_image_checkpoint(identity, resumed_from, std::move(prefix), read_errors)));
    KESTREL_TRY_VOID(store.publish());
    std::uint64_t position = resumed_from;
    if (progress(position, capacity)) {
        return err(RecoveryError::cancelled());
    }
    const std::uint64_t read_ahead = options.chunk_size > capacity / kReadAheadChunks
                                         ? capacity
                                         : options.chunk_size * kReadAheadChunks;
    read_ahead_range(source, position, saturating_add(position, read_ahead), capacity);
    while (position < capacity) {
        if (progress(position, capacity)) {
            return err(RecoveryError::cancelled());
        }
        const std::uint64_t left = capacity - position;
        const auto n =
            static_cast<std::size_t>(left < options.chunk_size ? left : options.chunk_size);
        const std::span<std::uint8_t> chunk(buffer.data(), n);
        auto read = read_with_retries(source, position, chunk, options.read_retries);
        if (!read) {
            if (read.error().kind() != SourceError::Kind::Io || !options.read_error_fallback) {
                return read.take_error();
            }
            KESTREL_TRY_VOID(read_chunk_by_sectors(source, position, chunk, sector,
                                                   options.read_retries, read_errors));
        }
        read_ahead_range(source, saturating_add(position, read_ahead),
                         saturating_add(position + n, read_ahead), capacity);
        // An image already changed is not written into.
        KESTREL_TRY_VOID(expect_length(image, position, position));
        // Appended, never written at an offset of ours: a cut or an extension by another process
        // at any instant before the write moves the chunk off `position`, and the length looked
        // up after it, before the checkpoint could vouch for the chunk, shows that.
        if (auto written = image.append_all(chunk); !written) {
            return err(RecoveryError::io(std::move(written).error()));
        }
        if (position > std::numeric_limits<std::uint64_t>::max() - n) {
            return err(RecoveryError::byte_range_overflow());
        }
        KESTREL_TRY_VOID(expect_length(image, position + n, position + n));
        // The chunk goes to the disk while it is hashed; the flush below then waits less.
        image.start_writeback(position, n);
        digest.update(chunk);
        position += n;
        KESTREL_TRY_VOID(store.stage(
            build_image_checkpoint(identity, position, finish_sha256_hex(digest), read_errors)));
        // A checkpoint on the disk must never claim bytes that are not there after a crash.
        if (auto flushed = image.sync_data(); !flushed) {
            return err(RecoveryError::io(std::move(flushed).error()));
        }
        KESTREL_TRY_VOID(store.publish());
        if (progress(position, capacity)) {
            return err(RecoveryError::cancelled());
        }
    }

    ImageResult result;
    result.source_capacity = capacity;
    result.bytes_written = position;
    result.resumed_from = resumed_from;
    result.sha256 = platform::to_hex(digest.finish_copy());
    result.complete = position == capacity;
    result.read_errors = std::move(read_errors);
    return result;
}

namespace {

// Each checkpoint handed to the sink when it is published.
class SinkStore final : public CheckpointStore {
  public:
    explicit SinkStore(const CheckpointSink& sink) : sink_(sink) {}
    Result<void, RecoveryError> stage(const ImageCheckpoint& checkpoint) override {
        staged_ = checkpoint;
        return Ok{};
    }
    Result<void, RecoveryError> publish() override {
        auto stored = sink_(*staged_);
        staged_.reset();
        return stored;
    }

  private:
    const CheckpointSink& sink_;
    std::optional<ImageCheckpoint> staged_;
};

} // namespace

Result<ImageResult, RecoveryError>
create_image(ImagingReader& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, const CheckpointSink& sink) {
    SinkStore store(sink);
    return create_image(source, destination, options, checkpoint, progress, store);
}

Result<ImageResult, RecoveryError>
create_image(DeviceSource& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, CheckpointStore& store) {
    DeviceReader reader(source);
    return create_image(reader, destination, options, checkpoint, progress, store);
}

Result<ImageResult, RecoveryError> create_image(DeviceSource& source, platform::File& image,
                                                const ImagingOptions& options,
                                                const std::optional<ImageCheckpoint>& checkpoint,
                                                const ProgressCallback& progress,
                                                CheckpointStore& store) {
    DeviceReader reader(source);
    return create_image(reader, image, options, checkpoint, progress, store);
}

nlohmann::ordered_json serialize_image_result(const ImageResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["source_capacity"] = r.source_capacity;
    out["bytes_written"] = r.bytes_written;
    out["resumed_from"] = r.resumed_from;
    out["sha256"] = r.sha256;
    out["complete"] = r.complete;
    out["read_errors"] = serialize_read_error_ranges(r.read_errors);
    return out;
}

} // namespace kestrel::core
