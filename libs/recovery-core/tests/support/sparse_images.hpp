// Hand-made images described by their few sectors that are not zero, for structures real tools
// cannot produce and for volumes far larger than the bytes a test writes.
#pragma once

#include "kestrel/core/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace kestrel::test {

// A large image described by the few sectors that are not zero.
class SparseImage {
  public:
    explicit SparseImage(std::uint64_t size) : size_(size) {}
    std::span<std::uint8_t> sector(std::uint64_t index) {
        auto& s = sectors_[index];
        return s;
    }
    void put(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            sector((at + i) / 512)[(at + i) % 512] = bytes[i];
        }
    }
    void put(std::uint64_t at, std::string_view text) {
        put(at, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    template <class T> void le(std::uint64_t at, T value) {
        std::array<std::uint8_t, sizeof(T)> bytes{};
        core::store_le<T>(bytes, 0, value);
        put(at, bytes);
    }
    // The sectors are written where they lie; the rest is left as holes where the file system
    // has them.
    void write(const std::filesystem::path& path) const {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& [index, bytes] : sectors_) {
                out.seekp(static_cast<std::streamoff>(index * 512));
                out.write(reinterpret_cast<const char*>(bytes.data()), 512);
            }
            ASSERT_TRUE(out.flush()) << path;
        }
        std::filesystem::resize_file(path, size_);
    }

  private:
    std::uint64_t size_;
    std::map<std::uint64_t, std::array<std::uint8_t, 512>> sectors_;
};

// FAT32 with 512-byte sectors and clusters, 32 reserved sectors and one FAT sized for the volume,
// from sector `start` of the image on.
struct Fat32Image {
    std::uint32_t clusters;
    std::uint32_t fat_sectors;
    std::uint64_t start;
    SparseImage image;

    explicit Fat32Image(std::uint32_t cluster_count, std::uint32_t root = 2,
                        std::uint64_t start_sector = 0)
        : clusters(cluster_count), fat_sectors((cluster_count + 2 + 127) / 128),
          start(start_sector), image((start + 32 + fat_sectors + cluster_count) * 512) {
        const std::uint64_t boot = start * 512;
        image.put(boot + 3, "MSWIN4.1");
        image.le<std::uint16_t>(boot + 11, 512);
        image.sector(start)[13] = 1;
        image.le<std::uint16_t>(boot + 14, 32);
        image.sector(start)[16] = 1;
        image.le<std::uint32_t>(boot + 32, 32 + fat_sectors + cluster_count);
        image.le<std::uint32_t>(boot + 36, fat_sectors);
        image.le<std::uint32_t>(boot + 44, root);
        image.put(boot + 71, "HOSTILE    FAT32   ");
        fat(0, 0x0FFFFFF8);
        fat(1, 0x0FFFFFFF);
        fat(root, 0x0FFFFFFF);
    }
    void fat(std::uint32_t cluster, std::uint32_t value) {
        image.le<std::uint32_t>((start + 32) * 512 + 4 * std::uint64_t{cluster}, value);
    }
    // Clusters first..last linked one after the other.
    void chain(std::uint32_t first, std::uint32_t last, std::uint32_t stride = 1) {
        for (std::uint32_t c = first; c < last; c += stride) {
            fat(c, c + stride);
        }
        fat(last, 0x0FFFFFFF);
    }
    std::uint64_t entry_at(std::uint32_t cluster, std::uint64_t j) const {
        return (start + 32 + fat_sectors + cluster - 2) * 512 + 32 * j;
    }
    void entry(std::uint32_t cluster, std::uint64_t j, std::string_view name11, std::uint8_t attr,
               std::uint32_t first, std::uint32_t size) {
        const std::uint64_t at = entry_at(cluster, j);
        image.put(at, name11);
        image.sector(at / 512)[at % 512 + 11] = attr;
        image.le<std::uint16_t>(at + 20, static_cast<std::uint16_t>(first >> 16));
        image.le<std::uint16_t>(at + 26, static_cast<std::uint16_t>(first));
        image.le<std::uint32_t>(at + 28, size);
    }
    // Entry j of a folder that fills clusters from `first` on, 16 entries each.
    void folder_entry(std::uint32_t folder, std::uint64_t j, std::string_view name11,
                      std::uint8_t attr, std::uint32_t first, std::uint32_t size) {
        entry(folder + static_cast<std::uint32_t>(j / 16), j % 16, name11, attr, first, size);
    }
};

// exFAT with 512-byte sectors and 32 KiB clusters; both boot regions valid. The FAT starts at
// sector 24 unless another sector is given (after the heap, say).
struct ExfatImage {
    static constexpr std::uint32_t heap_start = 1024;
    static constexpr std::uint32_t cluster_bytes = 32768;
    std::uint32_t clusters;
    std::uint32_t fat_start;
    SparseImage image;

    ExfatImage(std::uint32_t cluster_count, std::uint32_t root, std::uint32_t fat_sector = 24)
        : clusters(cluster_count), fat_start(fat_sector),
          image(std::max(std::uint64_t{heap_start} * 512 +
                             std::uint64_t{cluster_count} * cluster_bytes,
                         std::uint64_t{fat_sector} * 512 + 4 * (std::uint64_t{cluster_count} + 2))) {
        std::vector<std::uint8_t> region(12 * 512);
        std::memcpy(region.data() + 3, "EXFAT   ", 8);
        core::store_le<std::uint32_t>(region, 80, fat_start);
        core::store_le<std::uint32_t>(region, 84, (cluster_count + 2 + 127) / 128);
        core::store_le<std::uint32_t>(region, 88, heap_start);
        core::store_le<std::uint32_t>(region, 92, cluster_count);
        core::store_le<std::uint32_t>(region, 96, root);
        region[108] = 9;
        region[109] = 6;
        region[110] = 1;
        region[510] = 0x55;
        region[511] = 0xAA;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 11 * 512; ++i) {
            if (i != 106 && i != 107 && i != 112) {
                sum = ((sum >> 1) | (sum << 31)) + region[i];
            }
        }
        for (std::size_t i = 11 * 512; i < 12 * 512; i += 4) {
            core::store_le<std::uint32_t>(region, i, sum);
        }
        image.put(0, region);
        image.put(12 * 512, region);
        fat(0, 0xFFFFFFF8);
        fat(1, 0xFFFFFFFF);
    }
    void fat(std::uint32_t cluster, std::uint32_t value) {
        image.le<std::uint32_t>(fat_start * 512 + 4 * std::uint64_t{cluster}, value);
    }
    std::uint64_t cluster_at(std::uint32_t cluster) const {
        return std::uint64_t{heap_start} * 512 + std::uint64_t{cluster - 2} * cluster_bytes;
    }
    // A file entry set at root entry i: File (with its FileAttributes), Stream Extension, one
    // File Name entry.
    void file_set(std::uint64_t root_at, std::uint64_t i, std::uint8_t file_type,
                  std::uint8_t secondary, std::uint32_t first, std::uint64_t length,
                  std::string_view name, std::uint16_t attributes = 0) {
        const std::uint64_t at = root_at + 32 * i;
        image.sector(at / 512)[at % 512] = file_type;
        image.sector(at / 512)[at % 512 + 1] = secondary;
        image.le<std::uint16_t>(at + 4, attributes);
        const std::uint64_t stream = at + 32;
        image.sector(stream / 512)[stream % 512] = 0x40;
        image.sector(stream / 512)[stream % 512 + 1] = 0x01;
        image.sector(stream / 512)[stream % 512 + 3] = static_cast<std::uint8_t>(name.size());
        image.le<std::uint32_t>(stream + 20, first);
        image.le<std::uint64_t>(stream + 24, length);
        const std::uint64_t name_at = at + 64;
        image.sector(name_at / 512)[name_at % 512] = 0x41;
        for (std::size_t k = 0; k < name.size() && k < 15; ++k) {
            image.le<std::uint16_t>(name_at + 2 + 2 * k, static_cast<std::uint8_t>(name[k]));
        }
    }
};

} // namespace kestrel::test
