// How a reparse point is judged by its tag, free of the system's headers: tested on any system.
#pragma once

#include <cstdint>

namespace kestrel::core::platform::win32 {

// Whether a reparse point of this tag stands for another name, as symbolic links, junctions and
// mount points do: the name-surrogate bit. Any other kind (a cloud sync client's placeholder, a
// deduplicated or compressed file) is the plain file or folder it shows.
constexpr bool reparse_tag_leads_elsewhere(std::uint32_t tag) {
    return (tag & 0x20000000u) != 0;
}

} // namespace kestrel::core::platform::win32
