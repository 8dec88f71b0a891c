// Texts the desktop program builds from numbers.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::app {

// "1023 B", "1.0 KB" ... "1024.0 TB": one decimal, as %.1f rounds.
std::string byte_size_text(std::uint64_t bytes);

} // namespace kestrel::app
