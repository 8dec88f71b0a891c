// The read-only source over an image file through which every scanner and extractor reads.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace kestrel::core {

class ImageFileSource {
  public:
    ImageFileSource(DeviceIdentity identity, platform::File file)
        : identity_(std::move(identity)), file_(std::move(file)) {}
    ImageFileSource(ImageFileSource&&) noexcept = default;
    ImageFileSource& operator=(ImageFileSource&&) noexcept = default;

    const DeviceIdentity& identity() const { return identity_; }
    platform::File& file() { return file_; }

  private:
    DeviceIdentity identity_;
    platform::File file_;
};

// Validity rule, then open read-only and compare the file length with the identity.
Result<ImageFileSource, SourceError> open_image_source(const std::filesystem::path& path,
                                                       DeviceIdentity identity);

// One positioned read: n inside the capacity, fewer past its end, 0 at or beyond it.
Result<std::uint64_t, SourceError> read_image_at(ImageFileSource& source, std::uint64_t offset,
                                                 std::span<std::uint8_t> buffer);

// Exactly buffer.size() bytes, else ShortRead(expected, actual).
Result<void, SourceError> read_image_exact(ImageFileSource& source, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer);

// The validity rule shared by every operation that opens a source.
Result<void, SourceError> check_source_validity(const DeviceIdentity& identity);

} // namespace kestrel::core
