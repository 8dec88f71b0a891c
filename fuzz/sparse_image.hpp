// Fuzz inputs that describe large images in a few bytes, so the fuzzer reaches volumes far bigger
// than its inputs. An input that starts with the magic is a sparse image:
//   "KSPARSE1", image size in 512-byte sectors (le32, at most 2^24: 8 GiB), then records of
//   sector (le32, taken modulo the size), length (le16) and that many bytes written there.
// Any other input is the image itself. The image lives in a memfd whose holes cost no memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrel::fuzz {

inline int image_fd() {
    static const int fd = ::memfd_create("kestrel-fuzz-image", MFD_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    return fd;
}

inline bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::uint32_t load(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= std::uint32_t{p[i]} << (8 * i);
    }
    return v;
}

inline bool is_sparse(const std::uint8_t* data, std::size_t size) {
    return size >= 12 && std::memcmp(data, "KSPARSE1", 8) == 0;
}

// Stores the image the input describes in image_fd(); its size, or 0 when there is none.
inline std::uint64_t store_image(const std::uint8_t* data, std::size_t size) {
    const int fd = image_fd();
    if (::ftruncate(fd, 0) != 0) {
        return 0;
    }
    constexpr std::size_t head = 12;
    if (!is_sparse(data, size)) {
        return write_at(fd, data, size, 0) ? size : 0;
    }
    const std::uint64_t sectors = load(data + 8, 4) % ((std::uint32_t{1} << 24) + 1);
    const std::uint64_t bytes = sectors * 512;
    if (bytes == 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        return 0;
    }
    for (std::size_t at = head; at + 6 <= size;) {
        const std::uint64_t offset = (load(data + at, 4) % sectors) * 512;
        std::size_t length = load(data + at + 4, 2);
        at += 6;
        length =
            std::min<std::size_t>({length, size - at, static_cast<std::size_t>(bytes - offset)});
        if (!write_at(fd, data + at, length, offset)) {
            return 0;
        }
        at += length;
    }
    return bytes;
}

inline std::string image_path() {
    return "/proc/self/fd/" + std::to_string(image_fd());
}

} // namespace kestrel::fuzz
