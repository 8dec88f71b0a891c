// File metadata with the last-write time, links followed: what the session file checks of an
// image between saving and opening.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>

namespace kestrel::app {

// A point in time as seconds since 1970-01-01 00:00:00 UTC (negative before it) and the
// nanoseconds into that second.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

struct FileMetadata {
    bool regular_file = false;
    std::uint64_t length = 0;
    FileTime last_write;
};

Result<FileMetadata, core::IoError> file_metadata(const std::filesystem::path& path);

} // namespace kestrel::app
