// Resumable imaging of a whole drive into an image file.
#pragma once

#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::core {

struct ImagingOptions {
    std::uint64_t chunk_size = 1048576;
    std::uint8_t read_retries = 2;
    bool allow_resume = true;
    bool read_error_fallback = true;
};

struct ImageResult {
    std::uint64_t source_capacity = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t resumed_from = 0;
    std::string sha256;
    bool complete = false;
    std::vector<ReadErrorRange> read_errors;

    bool operator==(const ImageResult&) const = default;
};

// (bytes done, total bytes); true asks the run to stop.
using ProgressCallback = std::function<bool(std::uint64_t, std::uint64_t)>;
// Stores one checkpoint before returning; an error ends the run with that error.
using CheckpointSink = std::function<Result<void, RecoveryError>(const ImageCheckpoint&)>;

// A checkpoint store in two steps, so that writing a checkpoint overlaps the image's flush:
// stage() writes it where it does not count yet, publish() makes the staged one the checkpoint.
// The engine publishes a checkpoint only once the image holds every byte it claims on the disk.
// An error from either ends the run with that error.
class CheckpointStore {
  public:
    virtual ~CheckpointStore() = default;
    virtual Result<void, RecoveryError> stage(const ImageCheckpoint& checkpoint) = 0;
    virtual Result<void, RecoveryError> publish() = 0;
};

// What the engine reads from: an identity-bound source whose every read is exact.
class ImagingReader {
  public:
    virtual ~ImagingReader() = default;
    // The expected identity the source was opened with.
    virtual const DeviceIdentity& identity() const = 0;
    // Exactly buffer.size() bytes at offset, with the source's identity and range checks.
    virtual Result<void, SourceError> read(std::uint64_t offset,
                                           std::span<std::uint8_t> buffer) = 0;
    // The range the engine reads next, so that the drive is not idle while a chunk is written,
    // flushed and checkpointed; a hint only.
    virtual void read_ahead(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
};

// One read, repeated up to `retries` more times while it fails with SourceError::Io.
Result<void, SourceError> read_with_retries(ImagingReader& source, std::uint64_t offset,
                                            std::span<std::uint8_t> buffer, std::uint8_t retries);

// The chunk again sector by sector; sectors failing with Io on every attempt become zeros and
// are recorded in `read_errors`.
Result<void, RecoveryError> read_chunk_by_sectors(ImagingReader& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer,
                                                  std::uint64_t sector_size, std::uint8_t retries,
                                                  std::vector<ReadErrorRange>& read_errors);

// Each chunk is appended to the image, never written at an offset of its own, and the image must
// be exactly as long as what the run has written both before the chunk and right after it (before
// its checkpoint is staged), else the run ends with image_changed: a cut or an extension by another
// process at any instant moves the next write off its place and is seen, never grown back over
// with zeros. A resume cuts its unconfirmed tail once the drive is proved and only after the
// length is looked up once more: a length below the checkpoint's is image_changed (a cut in the
// instant between that look and the resume's own cut is not seen). After the last chunk it is the
// caller's to look again; a write into the image that keeps its length is never seen.
Result<ImageResult, RecoveryError>
create_image(ImagingReader& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, CheckpointStore& store);
// The same into an image file the caller opened for reading and writing (and holds locked): the
// run writes only through it, never through a name looked up again, and only at its end.
Result<ImageResult, RecoveryError> create_image(ImagingReader& source, platform::File& image,
                                                const ImagingOptions& options,
                                                const std::optional<ImageCheckpoint>& checkpoint,
                                                const ProgressCallback& progress,
                                                CheckpointStore& store);
// The same, each checkpoint handed to `sink` once it may be stored.
Result<ImageResult, RecoveryError>
create_image(ImagingReader& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, const CheckpointSink& sink);

// The same run over an opened drive: every read goes through read_device_at.
Result<ImageResult, RecoveryError>
create_image(DeviceSource& source, const std::filesystem::path& destination,
             const ImagingOptions& options, const std::optional<ImageCheckpoint>& checkpoint,
             const ProgressCallback& progress, CheckpointStore& store);

Result<ImageResult, RecoveryError> create_image(DeviceSource& source, platform::File& image,
                                                const ImagingOptions& options,
                                                const std::optional<ImageCheckpoint>& checkpoint,
                                                const ProgressCallback& progress,
                                                CheckpointStore& store);

nlohmann::ordered_json serialize_image_result(const ImageResult& result);

} // namespace kestrel::core
