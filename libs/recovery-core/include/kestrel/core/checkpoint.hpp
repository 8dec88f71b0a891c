// The checkpoint that ties a partial image to its source, and the read-error ranges of an image.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::core {

struct ReadErrorRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string error;

    bool operator==(const ReadErrorRange&) const = default;
};

struct ImageCheckpoint {
    std::string schema;
    std::string source_stable_id;
    std::uint64_t source_capacity = 0;
    std::uint32_t logical_sector_size = 0;
    std::uint64_t bytes_written = 0;
    std::string image_prefix_sha256;
    std::vector<ReadErrorRange> read_errors;
    std::string checkpoint_sha256;

    bool operator==(const ImageCheckpoint&) const = default;
};

inline constexpr std::string_view image_checkpoint_schema = "1.0";

// `identity` is the expected identity the imaging source was opened with.
ImageCheckpoint build_image_checkpoint(const DeviceIdentity& identity, std::uint64_t bytes_written,
                                       std::string image_prefix_sha256,
                                       std::vector<ReadErrorRange> read_errors);

// Over every field but checkpoint_sha256; 64 lower-case hexadecimal digits.
std::string compute_checkpoint_sha256(const ImageCheckpoint& checkpoint);

// The checks before a resume; `partial_length` is the current length of the partial image.
Result<void, RecoveryError> validate_image_checkpoint(const ImageCheckpoint& checkpoint,
                                                      const DeviceIdentity& identity,
                                                      std::uint64_t partial_length);

// Appends one zero-filled range, or extends the last one when it touches with the same text.
Result<void, RecoveryError> add_read_error(std::vector<ReadErrorRange>& list, std::uint64_t offset,
                                           std::uint64_t length, std::string_view error);

// Feeds the first `length` bytes of the file into `state`.
Result<void, RecoveryError> hash_partial_image_prefix(platform::File& image, std::uint64_t length,
                                                      platform::Sha256& state);

std::string finish_sha256_hex(const platform::Sha256& state);

nlohmann::ordered_json serialize_read_error_range(const ReadErrorRange& range);
nlohmann::ordered_json serialize_read_error_ranges(const std::vector<ReadErrorRange>& ranges);
nlohmann::ordered_json serialize_image_checkpoint(const ImageCheckpoint& checkpoint);

// The bytes of a checkpoint file; the error is the JSON reader's text.
Result<ImageCheckpoint, std::string> parse_image_checkpoint(std::string_view bytes);

} // namespace kestrel::core
