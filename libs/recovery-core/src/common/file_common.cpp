#include "kestrel/core/platform/file.hpp"

namespace kestrel::core::platform {

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) {
    KESTREL_TRY(File file, File::open_read(path));
    KESTREL_TRY(const std::uint64_t length, file.length());
    if (length > max_bytes) {
        return err(IoError::custom(IoErrorKind::InvalidData, "file is too large"));
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    KESTREL_TRY(const std::uint64_t got,
                file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
    out.resize(static_cast<std::size_t>(got));
    return out;
}

} // namespace kestrel::core::platform
