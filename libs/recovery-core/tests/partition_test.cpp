/*
 * Tests partition-table reading on disk images built in memory and written to scratch files.
 * open_bytes opens an image the way the programs do, and mbr_image and sector_zero shape sector 0
 * with MBR slots or volume boot fields. Gpt::build lays out a protective MBR, a header at LBA 1
 * and an entry array with valid CRCs, which single tests then break. Each case checks which scheme
 * read_partition_table picks (super-floppy for the whole device, MBR slots or GPT entries) and the
 * exact entries or error text. Helpers such as read_mbr_entries, gpt_entry_name, guid_text, crc32
 * and check_range_in_capacity are tested directly.
 */
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/platform/file.hpp"
#include "support/fs_images.hpp"
#include "support/print_partition.hpp"
#include "support/temp_dir.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace kestrel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Largest 64-bit value, used to push LBAs and byte ranges to the edge of overflow.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Members are destroyed in reverse order, so the source is destroyed before the scratch directory
// holding its file.
struct Opened {
    test::TempDir dir;
    std::optional<ImageFileSource> source;
    std::uint64_t capacity = 0;
};

// Writes the image to a scratch file and opens it the way the programs do.
std::unique_ptr<Opened> open_bytes(const Bytes& image) {
    auto o = std::make_unique<Opened>();
    const auto path = o->dir / "disk.img";
    test::write_file(path, image);
    // Capacity is the image's byte length, the same number the identity below gets.
    o->capacity = image.size();
    auto src =
        open_image_source(path, file_backed_identity(platform::path_text(path), image.size(), 512));
    EXPECT_TRUE(src);
    o->source.emplace(std::move(src).value());
    return o;
}

// The opened file lives only for this read. Capacity is the image's byte length, and sector is the
// logical sector size to try.
Result<PartitionTable, RecoveryError> read_table(const Bytes& image, std::uint32_t sector = 512) {
    auto o = open_bytes(image);
    return read_partition_table(*o->source, o->capacity, sector);
}

// Collapses a result to one string so cases can compare it: "ok" or the displayed error.
std::string error_text(const Result<PartitionTable, RecoveryError>& r) {
    return r ? std::string("ok") : display_recovery_error(r.error());
}

// One MBR slot: its type byte, starting LBA and sector count.
struct Slot {
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

void set_slot(Bytes& image, int slot, Slot s) {
    // Slots are 16 bytes each from offset 446, so slot 3 starts at 494 and ends at 510, just
    // before the signature bytes.
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
    image[at + 4] = s.type;
    // Start and count are little-endian 32-bit values at +8 and +12, and the type is the byte at
    // +4.
    store_le<std::uint32_t>(image, at + 8, s.start);
    store_le<std::uint32_t>(image, at + 12, s.count);
}

Bytes mbr_image(std::size_t size, std::initializer_list<std::pair<int, Slot>> slots) {
    // The image is zero-filled, so untouched slots read as empty. Only the two signature bytes at
    // 510 and 511 are set.
    Bytes image(size, 0);
    image[510] = 0x55;
    image[511] = 0xAA;
    for (const auto& [slot, s] : slots) {
        set_slot(image, slot, s);
    }
    return image;
}

// A GPT disk: protective MBR, header at LBA 1, entry array at `entry_lba`, all checksums right
// unless a test breaks them afterwards.
struct GptEntry {
    std::uint8_t guid_first_byte = 0; // 0 leaves the whole GUID zero: an empty entry
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::u16string name;
};

// Defaults give four 128-byte entries at LBA 2: a 512-byte array in a 1536-byte image.
struct Gpt {
    std::uint32_t sector = 512;
    std::uint32_t header_size = 92;
    std::uint32_t entry_size = 128;
    std::uint32_t entry_count = 4;
    std::uint64_t entry_lba = 2;
    std::vector<GptEntry> entries;
    std::size_t image_size = 0; // 0: just large enough

    // Builds in this order: MBR, entries, header fields, array CRC, header CRC. The header CRC
    // comes last because it covers the array CRC field.
    Bytes build() const {
        // With a fixed image_size, fits checks entry_lba < image_size / sector before multiplying,
        // so an entry_lba such as max64 / 512 + 1 never reaches the overflowing product.
        const std::size_t array_length = std::size_t{entry_size} * entry_count;
        // An array placed beyond a fixed-size image is left out; the header still points at it.
        const bool fits = image_size == 0 || (entry_lba < image_size / sector &&
                                              entry_lba * sector + array_length <= image_size);
        // When the array is left out, its offset is 0 and no entries are written.
        const std::size_t array_offset = fits ? static_cast<std::size_t>(entry_lba) * sector : 0;
        // Unsized example: entry_lba 2 gives 1024 + 512 = 1536 bytes.
        const std::size_t size = image_size != 0 ? image_size : array_offset + array_length;
        // At least two sectors, so the protective MBR and the header at LBA 1 exist even when the
        // array is left out.
        Bytes image(std::max<std::size_t>(size, 2 * sector), 0);
        image[510] = 0x55;
        image[511] = 0xAA;
        // The protective slot starts at LBA 1 with the largest 32-bit count.
        set_slot(image, 0, {0xEE, 1, 0xFFFFFFFF});
        for (std::size_t i = 0; fits && i < entries.size(); ++i) {
            const std::size_t at = array_offset + i * entry_size;
            const GptEntry& e = entries[i];
            if (e.guid_first_byte != 0) {
                for (std::size_t g = 0; g < 16; ++g) {
                    // GUID bytes run from guid_first_byte upward, e.g. 0x10 to 0x1F.
                    image[at + g] = static_cast<std::uint8_t>(e.guid_first_byte + g);
                }
            }
            // First and last LBA are stored inclusive at +32 and +40.
            store_le<std::uint64_t>(image, at + 32, e.first);
            store_le<std::uint64_t>(image, at + 40, e.last);
            for (std::size_t u = 0; u < e.name.size(); ++u) {
                // Name units are stored little-endian from +56. The rest of the field stays zero,
                // which ends the name.
                store_le<std::uint16_t>(image, at + 56 + 2 * u,
                                        static_cast<std::uint16_t>(e.name[u]));
            }
        }
        std::memcpy(image.data() + sector, "EFI PART", 8);
        const std::span<std::uint8_t> header(image.data() + sector, sector);
        store_le<std::uint32_t>(header, 12, header_size);
        store_le<std::uint64_t>(header, 72, entry_lba);
        store_le<std::uint32_t>(header, 80, entry_count);
        store_le<std::uint32_t>(header, 84, entry_size);
        // Without the array, its CRC field stays zero.
        if (fits) {
            store_le<std::uint32_t>(
                header, 88,
                crc32(std::span<const std::uint8_t>(image).subspan(array_offset, array_length)));
        }
        seal_header(image);
        return image;
    }

    // Recomputes the header CRC after a test changed header bytes.
    void seal_header(Bytes& image) const {
        const std::span<std::uint8_t> header(image.data() + sector, sector);
        // The checksum covers header_size bytes, clamped to one sector so the span never overruns
        // it, and widened to at least 92 so sizes like 91 still get a CRC over the fixed fields.
        const std::uint32_t h = std::min(le32(header, 12), sector);
        // The CRC field is zeroed first because it lies inside the bytes being summed.
        store_le<std::uint32_t>(header, 16, 0);
        store_le<std::uint32_t>(header, 16, crc32(header.first(std::max<std::uint32_t>(h, 92))));
    }
};

// Ranges 34..99, 100..199 and 200..200. The second entry has no name.
std::vector<GptEntry> three_entries() {
    return {{0x10, 34, 99, u"alpha"}, {0x20, 100, 199, u""}, {0x30, 200, 200, u"c"}};
}

TEST(PartitionTable, SectorSizeBelow512FailsBeforeReading) {
    // A 10-byte image would give a short read if anything were read.
    EXPECT_EQ(error_text(read_table(Bytes(10, 0), 256)),
              "invalid structure: logical sector size is smaller than 512");
}

// 300 bytes cannot fill the first 512-byte sector, and the error reports both counts.
TEST(PartitionTable, ShortFirstSectorIsASourceError) {
    EXPECT_EQ(error_text(read_table(Bytes(300, 0))), "short read: expected=512 actual=300");
}

// Each case ends as super-floppy: one entry, index 1, from LBA 0, covering capacity / sector
// sectors rounded down.
TEST(PartitionTable, WholeDeviceTables) {
    struct Case {
        const char* what;
        Bytes image;
        std::uint32_t sector;
        std::uint64_t count;
    };
    // Counts: 1,000,000 / 512 = 1953, 1,000,000 / 4096 = 244, and 4096 / 512 = 8. Slots with a
    // zero count or a zero type are skipped. A protective slot with no sectors does not make the
    // disk GPT.
    const Case cases[] = {
        {"no signature", Bytes(1'000'000, 0), 512, 1953},
        {"no signature, 4K sectors", Bytes(1'000'000, 0), 4096, 244},
        {"all slots skipped",
         mbr_image(4096, {{0, {0x0C, 1, 0}}, {1, {0x00, 1, 10}}, {2, {0, 0, 0}}}), 512, 8},
        {"protective slot with no sectors", mbr_image(4096, {{0, {0xEE, 1, 0}}}), 512, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = read_table(c.image, c.sector);
        ASSERT_TRUE(table) << error_text(table);
        EXPECT_EQ(table->scheme, PartitionScheme::SuperFloppy);
        EXPECT_EQ(table->logical_sector_size, c.sector);
        ASSERT_EQ(table->partitions.size(), 1u);
        // Entry fields in order: index, start, count, then no type, GUID or name.
        EXPECT_EQ(table->partitions[0], (PartitionEntry{1, 0, c.count, {}, {}, {}}));
    }
}

// Sector 0 of a 64 KiB disk, built by edits in order.
template <class... Edit> Bytes sector_zero(Edit... edits) {
    // The disk is 64 KiB, 128 sectors of 512 bytes. Edits apply left to right, so later ones
    // overwrite earlier ones.
    Bytes image(64 * 1024, 0);
    image[510] = 0x55;
    image[511] = 0xAA;
    (edits(image), ...);
    return image;
}

void put(Bytes& image, std::size_t at, std::string_view text) {
    // Writes the text bytes raw; every offset used here lies well inside the 64 KiB image.
    std::memcpy(image.data() + at, text.data(), text.size());
}

void fat32_boot(Bytes& image) {
    // Only the leading bytes and the type text at 82 are set; no BPB numbers are written.
    put(image, 0, "\xEB\x58\x90MSDOS5.0");
    put(image, 82, "FAT32   ");
}

void exfat_boot(Bytes& image) {
    // The name sits at offset 3, right after the three leading bytes.
    put(image, 0, "\xEB\x76\x90");
    put(image, 3, "EXFAT   ");
}

// A FAT16 BPB as mkfs.fat writes it for this disk; `type` is the text at 54.
auto fat16_boot(std::string_view type = "FAT16   ") {
    // Returns an edit. Fields, as named by the cases below: bytes per sector at 11, sectors per
    // cluster at 13, reserved sectors at 14, FAT count at 16, root entries at 17, a 16-bit sector
    // count of 128 at 19, media at 21, sectors per FAT at 22, extended boot signature at 38.
    return [=](Bytes& image) {
        put(image, 0, "\xEB\x3C\x90mkfs.fat");
        store_le<std::uint16_t>(image, 11, 512);
        image[13] = 4;
        store_le<std::uint16_t>(image, 14, 4);
        image[16] = 2;
        store_le<std::uint16_t>(image, 17, 512);
        store_le<std::uint16_t>(image, 19, 128);
        image[21] = 0xF8;
        store_le<std::uint16_t>(image, 22, 1);
        image[38] = 0x29;
        put(image, 54, type);
    };
}

// An NTFS boot sector as Windows writes it for a 64 KiB disk.
void ntfs_boot(Bytes& image) {
    // The cases below name 11 as bytes per sector, 13 as sectors per cluster and 40 as the 64-bit
    // sector count. The 16-bit fields the FAT cases use stay zero here.
    put(image, 0, "\xEB\x52\x90NTFS    ");
    store_le<std::uint16_t>(image, 11, 512);
    image[13] = 8;
    image[21] = 0xF8;
    store_le<std::uint16_t>(image, 24, 63);
    store_le<std::uint16_t>(image, 26, 255);
    // 127 sectors, one under the disk's 128.
    store_le<std::uint64_t>(image, 40, 127);
    store_le<std::uint64_t>(image, 48, 4);
    store_le<std::uint64_t>(image, 56, 8);
    image[64] = 0xF6;
    image[68] = 1;
}

void windows_messages(Bytes& image) {
    // Alone, these message bytes read as four MBR slots, as checked before the case loop.
    test::put_windows_boot_messages(image);
}

void windows_ntfs_messages(Bytes& image) {
    test::put_windows_boot_messages(image, test::WindowsBootCode::Ntfs);
}

// A slot as sfdisk writes it: 32 sectors from LBA 32, active when asked.
auto slot_one(std::uint8_t flag, std::uint32_t start = 32) {
    // Byte 446 is slot 0's first byte, the boot flag. In the cases below 0x80 and 0x00 count as
    // flags and 0x01 does not.
    return [=](Bytes& image) {
        set_slot(image, 0, {0x0C, start, 32});
        image[446] = flag;
    };
}

// Three outcomes. Whole means super-floppy with one 128-sector entry. Slot means MBR with just
// slot 1. Messages means MBR whose entries equal what read_mbr_entries reads from the same bytes.
TEST(PartitionTable, VolumeBootSectorOrMbrInSectorZero) {
    enum class Read { Whole, Slot, Messages };
    struct Case {
        const char* what;
        Bytes image;
        Read read;
    };
    // A FAT16 boot sector with one field changed, Windows' messages over the slots.
    const auto fat16_with = [](auto change) {
        // The change comes after the boot fields and before the messages, so it edits one field
        // and the messages still fill the slot area.
        return sector_zero(fat16_boot(), change, windows_messages);
    };
    const auto ntfs_with = [](auto change) {
        return sector_zero(ntfs_boot, change, windows_ntfs_messages);
    };
    const auto le16_at = [](std::size_t at, std::uint16_t value) {
        return [=](Bytes& b) { store_le<std::uint16_t>(b, at, value); };
    };
    const auto byte_at = [](std::size_t at, std::uint8_t value) {
        return [=](Bytes& b) { b[at] = value; };
    };
    // Whole cases show what a boot sector may vary and still be taken: first byte 0xE9, 4096-byte
    // sectors, a 32-bit count when the 16-bit one is zero, media F0, and NTFS cluster bytes up to
    // 0xF4. As a signed byte, 0xF4 is -12, giving 2^12 = 4096 sectors, while 0xF3 is -13, giving
    // 8192. Slot cases show that a slot at 32 with flag 0x00 or 0x80 wins over a BPB.
    const Case cases[] = {
        {"FAT32 boot sector with Windows messages", sector_zero(fat32_boot, windows_messages),
         Read::Whole},
        {"exFAT boot sector with Windows messages", sector_zero(exfat_boot, windows_messages),
         Read::Whole},
        {"FAT16 boot sector with Windows messages", fat16_with([](Bytes&) {}), Read::Whole},
        {"FAT12 boot sector", sector_zero(fat16_boot("FAT12   "), windows_messages), Read::Whole},
        {"FAT boot sector of unnamed width", sector_zero(fat16_boot("FAT     "), windows_messages),
         Read::Whole},
        {"FAT16, near jump", fat16_with(byte_at(0, 0xE9)), Read::Whole},
        {"FAT16, 4096-byte sectors", fat16_with(le16_at(11, 4096)), Read::Whole},
        {"FAT16, 32-bit sector count", fat16_with([](Bytes& b) {
             // Zeroing the 16-bit count at 19 makes the 32-bit count at 32 the one that applies.
             store_le<std::uint16_t>(b, 19, 0);
             store_le<std::uint32_t>(b, 32, 70000);
         }),
         Read::Whole},
        {"FAT16, media F0", fat16_with(byte_at(21, 0xF0)), Read::Whole},
        {"NTFS boot sector with Windows messages", ntfs_with([](Bytes&) {}), Read::Whole},
        {"NTFS, near jump", ntfs_with(byte_at(0, 0xE9)), Read::Whole},
        {"NTFS, 4096-byte sectors", ntfs_with(le16_at(11, 4096)), Read::Whole},
        {"NTFS, 128-sector clusters", ntfs_with(byte_at(13, 0x80)), Read::Whole},
        {"NTFS, 4096-sector clusters", ntfs_with(byte_at(13, 0xF4)), Read::Whole},
        {"FAT32 boot sector, empty slots", sector_zero(fat32_boot), Read::Whole},
        {"FAT32 boot sector, a slot at LBA 0 is the volume itself",
         sector_zero(fat32_boot, slot_one(0x00, 0)), Read::Whole},
        {"slot with a boot flag that is not one", sector_zero(fat32_boot, slot_one(0x01)),
         Read::Whole},
        // A boot loader installed over a former volume keeps its BPB in front of the slots.
        {"FAT32 BPB kept by a boot loader", sector_zero(fat32_boot, slot_one(0x00)), Read::Slot},
        {"exFAT BPB kept by a boot loader, active slot", sector_zero(exfat_boot, slot_one(0x80)),
         Read::Slot},
        {"FAT16 BPB kept by a boot loader", sector_zero(fat16_boot(), slot_one(0x80)), Read::Slot},
        {"NTFS BPB kept by a boot loader", sector_zero(ntfs_boot, slot_one(0x80)), Read::Slot},
        // Boot code that only looks like a FAT12/FAT16 boot sector in places.
        {"FAT16, no jump", fat16_with(byte_at(0, 0x00)), Read::Messages},
        {"FAT16, short jump without NOP", fat16_with(byte_at(2, 0x00)), Read::Messages},
        {"FAT16, 256-byte sectors", fat16_with(le16_at(11, 256)), Read::Messages},
        {"FAT16, 768-byte sectors", fat16_with(le16_at(11, 768)), Read::Messages},
        {"FAT16, 8192-byte sectors", fat16_with(le16_at(11, 8192)), Read::Messages},
        {"FAT16, no sectors per cluster", fat16_with(byte_at(13, 0)), Read::Messages},
        {"FAT16, 3 sectors per cluster", fat16_with(byte_at(13, 3)), Read::Messages},
        {"FAT16, no reserved sectors", fat16_with(le16_at(14, 0)), Read::Messages},
        {"FAT16, no FATs", fat16_with(byte_at(16, 0)), Read::Messages},
        {"FAT16, no root entries", fat16_with(le16_at(17, 0)), Read::Messages},
        {"FAT16, no sector count", fat16_with(le16_at(19, 0)), Read::Messages},
        {"FAT16, no sectors per FAT", fat16_with(le16_at(22, 0)), Read::Messages},
        {"FAT16, media 12", fat16_with(byte_at(21, 0x12)), Read::Messages},
        {"FAT16, no extended boot signature", fat16_with(byte_at(38, 0x28)), Read::Messages},
        {"FAT16 fields, NTFS text", sector_zero(fat16_boot("NTFS    "), windows_messages),
         Read::Messages},
        {"FAT16 fields, FAT32 text at 54", sector_zero(fat16_boot("FAT32   "), windows_messages),
         Read::Messages},
        // Boot code that only looks like an NTFS boot sector in places.
        {"NTFS, no jump", ntfs_with(byte_at(0, 0x00)), Read::Messages},
        {"NTFS, other name", ntfs_with([](Bytes& b) { put(b, 3, "NTFS.   "); }), Read::Messages},
        {"NTFS, 768-byte sectors", ntfs_with(le16_at(11, 768)), Read::Messages},
        {"NTFS, no sectors per cluster", ntfs_with(byte_at(13, 0)), Read::Messages},
        {"NTFS, 3 sectors per cluster", ntfs_with(byte_at(13, 3)), Read::Messages},
        {"NTFS, cluster shift past 4096 sectors", ntfs_with(byte_at(13, 0xF3)), Read::Messages},
        {"NTFS, reserved sectors", ntfs_with(le16_at(14, 1)), Read::Messages},
        {"NTFS, a FAT", ntfs_with(byte_at(16, 1)), Read::Messages},
        {"NTFS, root entries", ntfs_with(le16_at(17, 512)), Read::Messages},
        {"NTFS, 16-bit sector count", ntfs_with(le16_at(19, 127)), Read::Messages},
        {"NTFS, sectors per FAT", ntfs_with(le16_at(22, 1)), Read::Messages},
        {"NTFS, 32-bit sector count",
         ntfs_with([](Bytes& b) { store_le<std::uint32_t>(b, 32, 127); }), Read::Messages},
        {"NTFS, no sector count", ntfs_with([](Bytes& b) { store_le<std::uint64_t>(b, 40, 0); }),
         Read::Messages},
    };
    // 65536 / 512 = 128 sectors from LBA 0.
    const std::vector<PartitionEntry> whole = {{1, 0, 128, {}, {}, {}}};
    // slot_one's slot: index 1, LBA 32, 32 sectors, type 0x0C.
    const std::vector<PartitionEntry> slot = {{1, 32, 32, 0x0C, {}, {}}};
    // As the reader must take any MBR's slots, each boot code's messages alone are four slots.
    for (const auto messages : {windows_messages, windows_ntfs_messages}) {
        const auto table = read_table(sector_zero(messages));
        ASSERT_TRUE(table);
        ASSERT_EQ(table->partitions.size(), 4u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = read_table(c.image);
        ASSERT_TRUE(table) << error_text(table);
        EXPECT_EQ(table->scheme,
                  c.read == Read::Whole ? PartitionScheme::SuperFloppy : PartitionScheme::Mbr);
        // The slots read from the very same image are the expected entries for Messages cases.
        const auto slots = read_mbr_entries(c.image);
        ASSERT_TRUE(slots);
        EXPECT_EQ(table->partitions, c.read == Read::Whole  ? whole
                                     : c.read == Read::Slot ? slot
                                                            : *slots);
    }
}

TEST(PartitionTable, MbrSlotsKeepTheirPositions) {
    // Slot 2 reports index 3: indexes are slot positions counted from 1.
    const auto only_slot3 = read_table(mbr_image(4096, {{2, {0x83, 2048, 4096}}}));
    ASSERT_TRUE(only_slot3);
    EXPECT_EQ(only_slot3->scheme, PartitionScheme::Mbr);
    EXPECT_EQ(only_slot3->partitions, (std::vector<PartitionEntry>{{3, 2048, 4096, 0x83, {}, {}}}));

    // Full 32-bit values widen without change; skipped slots leave gaps in the indexes.
    const auto mixed = read_table(mbr_image(
        4096, {{0, {0x07, 0xFFFFFFFF, 0xFFFFFFFF}}, {1, {0x0C, 5, 0}}, {3, {0x0C, 63, 1}}}));
    ASSERT_TRUE(mixed);
    // Slot 1 has a zero count and slot 2 is empty, so only indexes 1 and 4 remain.
    EXPECT_EQ(mixed->partitions,
              (std::vector<PartitionEntry>{{1, 0xFFFFFFFF, 0xFFFFFFFF, 0x07, {}, {}},
                                           {4, 63, 1, 0x0C, {}, {}}}));
}

TEST(PartitionTable, MbrEntriesNeedWholeSlots) {
    Bytes sector(461, 0); // one byte short of slot 0
    // Slot 0 spans bytes 446 to 461, so a 461-byte sector ends one byte inside it.
    auto r = read_mbr_entries(sector);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_recovery_error(r.error()), "invalid structure: truncated MBR entry");
    sector.resize(509); // slot 3 ends at 510
    // 509 bytes still cut slot 3, which needs byte 509 as well.
    EXPECT_FALSE(read_mbr_entries(sector));
    sector.resize(510);
    // 510 bytes hold all four slots; the signature bytes are not needed here.
    EXPECT_TRUE(read_mbr_entries(sector));
}

TEST(PartitionTable, GptEntriesInArrayOrder) {
    Gpt gpt;
    gpt.entries = three_entries();
    gpt.entries.insert(gpt.entries.begin() + 1, GptEntry{}); // empty entry 2
    // Entries are numbered by array position from 1, so the empty entry leaves index 2 unused.
    const auto table = read_table(gpt.build());
    ASSERT_TRUE(table) << error_text(table);
    EXPECT_EQ(table->scheme, PartitionScheme::Gpt);
    EXPECT_EQ(table->logical_sector_size, 512u);
    // Counts are last - first + 1: 99 - 34 + 1 = 66, 199 - 100 + 1 = 100, 200 - 200 + 1 = 1. GUID
    // bytes 0x10 onward read 13121110-1514-1716 because the first three groups are byte-reversed.
    const std::vector<PartitionEntry> expected = {
        {1, 34, 66, {}, "13121110-1514-1716-1819-1a1b1c1d1e1f", "alpha"},
        {3, 100, 100, {}, "23222120-2524-2726-2829-2a2b2c2d2e2f", {}},
        {4, 200, 1, {}, "33323130-3534-3736-3839-3a3b3c3d3e3f", "c"},
    };
    EXPECT_EQ(table->partitions, expected);
}

TEST(PartitionTable, GptHeaderAndArrayChecks) {
    struct Case {
        const char* what;
        Gpt gpt;
        std::string result; // "ok" or the error text
    };
    // Every case starts from one entry spanning 34..99 and changes one thing.
    const auto with = [](auto change) {
        Gpt g;
        g.entries = {{0x10, 34, 99, u"a"}};
        change(g);
        return g;
    };
    const Case cases[] = {
        {"header size 91", with([](Gpt& g) { g.header_size = 91; }),
         "invalid structure: invalid GPT header size"},
        {"header size 92", with([](Gpt&) {}), "ok"},
        {"header size one sector", with([](Gpt& g) { g.header_size = 512; }), "ok"},
        {"header size one sector, 4K", with([](Gpt& g) {
             // A header as large as a 4096-byte sector is accepted when the sector size is 4096.
             g.sector = 4096;
             g.header_size = 4096;
         }),
         "ok"},
        {"header size one more than a sector", with([](Gpt& g) { g.header_size = 513; }),
         "invalid structure: invalid GPT header size"},
        {"entry size 120", with([](Gpt& g) { g.entry_size = 120; }),
         "invalid structure: invalid GPT entry size"},
        {"entry size 132", with([](Gpt& g) { g.entry_size = 132; }),
         "invalid structure: invalid GPT entry size"},
        {"entry size 136", with([](Gpt& g) { g.entry_size = 136; }), "ok"},
        {"array just over 16 MiB", with([](Gpt& g) {
             // 131,073 x 128 = 16,777,344 bytes, one entry over 16 MiB. The 4096-byte image leaves
             // the array out, so only the size check can report it.
             g.entry_count = 131073;
             g.image_size = 4096;
         }),
         "unsupported: GPT entry array is too large"},
        {"entry LBA times sector size overflows", with([](Gpt& g) {
             // (max64 / 512 + 1) x 512 exceeds 2^64 - 1.
             g.entry_lba = max64 / 512 + 1;
             g.image_size = 4096;
         }),
         "byte range overflow"},
        {"array past the end", with([](Gpt& g) {
             // 8 x 512 = 4096, so the array starts right at the end of the 4096-byte image.
             g.entry_lba = 8;
             g.image_size = 4096;
         }),
         "byte range exceeds source: offset=4096 length=512 capacity=4096"},
        {"array ending at the end", with([](Gpt& g) {
             // 7 x 512 + 512 = 4096, which ends exactly at capacity.
             g.entry_lba = 7;
             g.image_size = 4096;
         }),
         "ok"},
        {"array offset near 2^64", with([](Gpt& g) {
             // max64 / 512 x 512 = 2^64 - 512 still fits, but adding the 512-byte array reaches
             // 2^64.
             g.entry_lba = max64 / 512;
             g.image_size = 4096;
         }),
         "byte range overflow"},
        {"reversed range", with([](Gpt& g) { g.entries[0].last = 33; }),
         "invalid structure: GPT partition range is reversed"},
        {"all 2^64 sectors", with([](Gpt& g) {
             // 0 to max64 inclusive is 2^64 sectors, one more than a 64-bit count holds.
             g.entries[0].first = 0;
             g.entries[0].last = max64;
         }),
         "byte range overflow"},
        {"range ending at the last LBA", with([](Gpt& g) {
             // Starting at 1, the count is max64, which fits.
             g.entries[0].first = 1;
             g.entries[0].last = max64;
         }),
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's own sector size is passed, so the 4K header case is read with 4096-byte
        // sectors.
        EXPECT_EQ(error_text(read_table(c.gpt.build(), c.gpt.sector)), c.result);
    }
}

TEST(PartitionTable, GptSignatureAndChecksums) {
    Gpt gpt;
    gpt.entries = three_entries();
    // 1536 bytes: MBR at 0, header at 512, array at 1024.
    const Bytes good = gpt.build();

    Bytes no_signature = good;
    // Byte 512 is the first signature byte of the header at LBA 1.
    no_signature[512] = 'X';
    EXPECT_EQ(error_text(read_table(no_signature)), "invalid structure: missing GPT signature");

    // A header byte beyond the header size is outside the checksum.
    Bytes outside = good;
    // Offset 100 lies past the 92-byte header size, so the flipped byte is not summed.
    outside[512 + 100] ^= 0xFF;
    EXPECT_EQ(error_text(read_table(outside)), "ok");

    Bytes header = good;
    // Offset 72 is the low byte of entry_lba. The expected error is the header checksum, not a
    // range or array error.
    header[512 + 72] ^= 0x01;
    EXPECT_EQ(error_text(read_table(header)), "checksum mismatch: GPT header");

    Bytes array = good;
    // 1024 is the array at LBA 2, and +56 is the first entry's name, which only the array CRC
    // covers.
    array[1024 + 56] ^= 0x01;
    EXPECT_EQ(error_text(read_table(array)), "checksum mismatch: GPT entry array");

    // The header is read whole: a disk that ends inside LBA 1 is a short read.
    EXPECT_EQ(error_text(read_table(Bytes(good.begin(), good.begin() + 700))),
              "short read: expected=512 actual=188");
}

TEST(PartitionTable, GptArrayOfExactly16MiBIsRead) {
    Gpt gpt;
    gpt.entry_count = 131072; // 131,072 x 128 = 16,777,216 bytes
    gpt.entries = {{0x10, 40, 41, u"x"}};
    // The image is 1024 + 16,777,216 bytes; exactly 16 MiB is still accepted.
    const auto table = read_table(gpt.build());
    ASSERT_TRUE(table) << error_text(table);
    ASSERT_EQ(table->partitions.size(), 1u);
    // 41 - 40 + 1 = 2 sectors.
    EXPECT_EQ(table->partitions[0].sector_count, 2u);
}

TEST(PartitionTable, GptNames) {
    struct Case {
        const char* what;
        std::u16string name;
        std::optional<std::string> expected;
    };
    // The name field is 72 bytes, 36 UTF-16 units. An empty name gives nullopt, a full 36 units
    // needs no terminator, and a lone high surrogate is replaced while the x after it stays.
    const Case cases[] = {
        {"empty", u"", std::nullopt},
        {"36 units, no terminator", u"abcdefghijklmnopqrstuvwxyz0123456789",
         "abcdefghijklmnopqrstuvwxyz0123456789"},
        {"Korean", u"사진", "사진"},
        {"surrogate pair", u"\U0001F600", "\U0001F600"},
        {"unpaired surrogate", std::u16string(1, char16_t{0xD800}) + u"x", "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero fill leaves every unused unit as a terminator.
        Bytes name(72, 0);
        for (std::size_t u = 0; u < c.name.size(); ++u) {
            store_le<std::uint16_t>(name, 2 * u, static_cast<std::uint16_t>(c.name[u]));
        }
        EXPECT_EQ(gpt_entry_name(name), c.expected);
    }
    // Units after the terminator are not part of the name.
    Bytes name(72, 0);
    // Unit 0 stays zero, so the name ends before the b in unit 1.
    store_le<std::uint16_t>(name, 2, u'b');
    EXPECT_EQ(gpt_entry_name(name), std::nullopt);
}

TEST(PartitionTable, GuidText) {
    Bytes bytes(16);
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    // The first three groups are byte-reversed, so bytes 00 to 03 read 03020100; the last eight
    // bytes stay in order.
    EXPECT_EQ(guid_text(bytes).value(), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    // 15 bytes are refused with a length error.
    bytes.pop_back();
    auto r = guid_text(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_recovery_error(r.error()), "invalid structure: invalid GUID length");
}

TEST(PartitionTable, Crc32IsTheIeeeOne) {
    const std::string check = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for the nine ASCII digits.
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
    // An empty span gives 0.
    EXPECT_EQ(crc32({}), 0u);
}

TEST(PartitionTable, RangeInCapacity) {
    struct Case {
        std::uint64_t capacity, offset, length;
        std::string result;
    };
    // offset + length may equal capacity, and zero length at the very end is fine even at max64. A
    // sum past 2^64 - 1 reports overflow rather than exceeding the source.
    const Case cases[] = {
        {100, 0, 100, "ok"},
        {100, 100, 0, "ok"},
        {100, 99, 2, "byte range exceeds source: offset=99 length=2 capacity=100"},
        {max64, max64, 1, "byte range overflow"},
        {max64, 1, max64, "byte range overflow"},
        {max64, max64, 0, "ok"},
    };
    for (const auto& c : cases) {
        const auto r = check_range_in_capacity(c.capacity, c.offset, c.length);
        EXPECT_EQ(r ? std::string("ok") : display_recovery_error(r.error()), c.result)
            << c.offset << "+" << c.length;
    }
}

TEST(PartitionTable, SchemeTexts) {
    EXPECT_EQ(partition_scheme_text(PartitionScheme::SuperFloppy), "super-floppy");
    EXPECT_EQ(partition_scheme_text(PartitionScheme::Mbr), "mbr");
    EXPECT_EQ(partition_scheme_text(PartitionScheme::Gpt), "gpt");
}

} // namespace
} // namespace kestrel::core
