// The one little-endian field reader for on-disk structures. Callers check the structure's
// length first; an out-of-range field is a programming error and aborts rather than reading past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace kestrel::core {

template <class T> T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        std::abort();
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(bytes[offset + i]) << (8 * i)));
    }
    return value;
}

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t off) {
    return load_le<std::uint16_t>(b, off);
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
    return load_le<std::uint32_t>(b, off);
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t off) {
    return load_le<std::uint64_t>(b, off);
}

template <class T> void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        std::abort();
    }
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace kestrel::core
