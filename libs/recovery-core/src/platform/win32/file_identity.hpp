// Whether two open handles are one file.
#pragma once
#ifdef _WIN32
#include "kestrel/core/errors.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace kestrel::core::platform::win32 {

// A volume's serial number and a file's id on that volume.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open file as its file system names it: by its 128-bit id where the file system gives one,
// and by the 32-bit volume serial and 64-bit file index, both widened.
struct HandleIdentity {
    std::optional<FileIdentity> full;
    FileIdentity indexed;
};

// An id that cannot be read is an error, never taken as a match.
Result<HandleIdentity, IoError> handle_identity(File::Native handle);

// By the 128-bit ids where both files have one, for on ReFS the 64-bit index need not be unique;
// else by the indexes. Never one kind against the other: the serials differ in width, too.
bool same_file(const HandleIdentity& a, const HandleIdentity& b);

} // namespace kestrel::core::platform::win32
#endif
