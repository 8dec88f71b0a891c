/*
 * Asks stat about one path and returns whether it is a regular file, its length and its last write
 * time to the nanosecond, or the OS error.
 */
#include "platform/file_metadata.hpp"

#include <sys/stat.h>

namespace kestrel::app {

Result<FileMetadata, core::IoError> file_metadata(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link reports its target.
    if (::stat(path.c_str(), &st) != 0) {
        return err(core::IoError::from_os(core::last_os_error()));
    }
    FileMetadata out;
    out.regular_file = S_ISREG(st.st_mode);
    out.length = static_cast<std::uint64_t>(st.st_size);
    out.last_write.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.last_write.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return out;
}

} // namespace kestrel::app
