/*
 * Turns a byte count into a short text in bytes or binary units of 1024, for the status lines and
 * panels.
 */
#include "format.hpp"

#include <array>
#include <cstdio>

namespace kestrel::app {

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The loop stops at TB, so 2^50 bytes prints as "1024.0 TB". Example: 1536 bytes gives 1.5 KB
    // after one division.
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, units[unit]);
    return text.data();
}

} // namespace kestrel::app
