// Helpers for file-system scan tests: an image file opened as a source, a tiny hand-made FAT32
// volume for structures real tools cannot produce, the boot messages Windows leaves in a volume
// boot sector, and running fixture scripts and tools.
#pragma once

#include "kestrel/core/bytes.hpp"
#include "kestrel/core/image.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::test {

// An image written to a scratch file and opened read-only.
class OpenedImage {
  public:
    explicit OpenedImage(const std::vector<std::uint8_t>& bytes) : size_(bytes.size()) {
        write_file(dir_ / "image.img", bytes);
        open(dir_ / "image.img");
    }
    explicit OpenedImage(const std::filesystem::path& path)
        : size_(std::filesystem::file_size(path)) {
        open(path);
    }
    core::ImageFileSource& source() { return *source_; }
    std::uint64_t size() const { return size_; }

  private:
    void open(const std::filesystem::path& path) {
        auto opened = core::open_image_source(
            path, core::file_backed_identity(core::platform::path_text(path), size_, 512));
        if (!opened) {
            throw std::runtime_error("cannot open test image");
        }
        source_.emplace(std::move(opened).value());
    }
    TempDir dir_;
    std::uint64_t size_;
    std::optional<core::ImageFileSource> source_;
};

// A FAT32 volume of 512-byte sectors and clusters: 32 reserved sectors, one FAT of 8 sectors
// (1,024 entries), root directory at cluster 2. Entries are written raw.
struct CraftedFat32 {
    static constexpr std::uint32_t reserved = 32;
    static constexpr std::uint32_t fat_sectors = 8;
    static constexpr std::uint32_t first_data = reserved + fat_sectors;
    std::uint32_t clusters;
    std::vector<std::uint8_t> bytes;

    explicit CraftedFat32(std::uint32_t cluster_count = 200)
        : clusters(cluster_count), bytes((first_data + cluster_count) * 512u) {
        std::span<std::uint8_t> b(bytes);
        put(3, "MSWIN4.1");
        core::store_le<std::uint16_t>(b, 11, 512);
        b[13] = 1;
        core::store_le<std::uint16_t>(b, 14, reserved);
        b[16] = 1;
        core::store_le<std::uint32_t>(b, 32, first_data + cluster_count);
        core::store_le<std::uint32_t>(b, 36, fat_sectors);
        core::store_le<std::uint32_t>(b, 44, 2);
        put(71, "CRAFTED    FAT32   ");
        fat(0, 0x0FFFFFF8);
        fat(1, 0x0FFFFFFF);
        fat(2, 0x0FFFFFFF);
    }
    void put(std::size_t at, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes.at(at + i) = static_cast<std::uint8_t>(text[i]);
        }
    }
    void fat(std::uint32_t cluster, std::uint32_t value) {
        core::store_le<std::uint32_t>(bytes, reserved * 512 + 4 * cluster, value);
    }
    std::size_t entry_at(std::uint32_t cluster, std::size_t j) const {
        return (first_data + cluster - 2) * 512 + 32 * j;
    }
    // An 8.3 entry; name11 is the raw 11 bytes, first byte included.
    void short_entry(std::uint32_t cluster, std::size_t j, const char* name11, std::uint8_t attr,
                     std::uint32_t start, std::uint32_t size) {
        const std::size_t at = entry_at(cluster, j);
        put(at, std::string_view(name11, 11));
        bytes[at + 11] = attr;
        core::store_le<std::uint16_t>(bytes, at + 20, static_cast<std::uint16_t>(start >> 16));
        core::store_le<std::uint16_t>(bytes, at + 26, static_cast<std::uint16_t>(start));
        core::store_le<std::uint32_t>(bytes, at + 28, size);
    }
    // A deleted long-name slot holding 13 units (0x0000 and 0xFFFF included as given).
    void slot(std::uint32_t cluster, std::size_t j, std::uint8_t checksum,
              const std::array<std::uint16_t, 13>& units) {
        const std::size_t at = entry_at(cluster, j);
        bytes[at] = 0xE5;
        bytes[at + 11] = 0x0F;
        bytes[at + 13] = checksum;
        static constexpr std::size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t k = 0; k < 13; ++k) {
            core::store_le<std::uint16_t>(bytes, at + offsets[k], units[k]);
        }
    }
};

// The end of the boot code Windows writes into a volume boot sector: its messages and their
// offsets, over the area where an MBR keeps its slots (446-509). `sector` starts at the boot
// sector.
enum class WindowsBootCode { Fat, Ntfs };
inline void put_windows_boot_messages(std::span<std::uint8_t> sector,
                                      WindowsBootCode code = WindowsBootCode::Fat) {
    using namespace std::string_view_literals;
    // From byte 433 (FAT) or 417 (NTFS) on, the messages' offsets last.
    static constexpr auto fat_tail = "\r\nRemove disks or other media.\xFF\r\nDisk error\xFF"
                                     "\r\nPress any key to restart\r\n\xAC\xCB\xD8\0\0"sv;
    static constexpr auto ntfs_tail =
        "\r\nA disk read error occurred\0\r\nBOOTMGR is compressed\0"
        "\r\nPress Ctrl+Alt+Del to restart\r\n\0\x8C\xA9\xBE\xD6\0\0"sv;
    const std::string_view tail = code == WindowsBootCode::Fat ? fat_tail : ntfs_tail;
    std::memcpy(sector.data() + 510 - tail.size(), tail.data(), tail.size());
}

// Units of `text` (ASCII) for long-name slots, terminated and padded: slot k of the result holds
// units 13k..13k+12, slot 0 being the one nearest the 8.3 entry.
inline std::vector<std::array<std::uint16_t, 13>> lfn_units(const std::string& text) {
    std::vector<std::uint16_t> all(text.begin(), text.end());
    if (all.size() % 13 != 0) {
        all.push_back(0);
    }
    while (all.size() % 13 != 0) {
        all.push_back(0xFFFF);
    }
    std::vector<std::array<std::uint16_t, 13>> slots(all.size() / 13);
    for (std::size_t i = 0; i < all.size(); ++i) {
        slots[i / 13][i % 13] = all[i];
    }
    return slots;
}

// Standard output of a shell command, and its exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);
// Runs a fixture script into the build folder; empty when it built, else the skip reason.
std::optional<std::string> build_fixtures(const std::string& script,
                                          const std::filesystem::path& out);
std::string shell_quote(const std::string& text);

// A deleted file that a fixture script's manifest.tsv lists, with the file holding its original
// bytes when the script kept one.
struct FixtureFile {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::filesystem::path> content;
};
// The rows for one image of the fixture folder; FAT32 manifests name the image on every row.
std::vector<FixtureFile> fixture_files(const std::filesystem::path& dir, const std::string& image);

} // namespace kestrel::test
