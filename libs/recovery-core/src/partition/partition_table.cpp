/*
 * Works out how an image is partitioned from its first sector and, for GPT, from the header and
 * entry array behind it. read_partition_table reads sector 0: a missing 0x55AA signature, a volume
 * boot sector without plausible slots, or an MBR with no used slots all give one super-floppy
 * partition over the whole device. Otherwise the four MBR slots are read, and a slot of the
 * protective type hands over to read_gpt, which checks the header and entry array against their
 * CRC-32 values before listing entries. Reads go through read_exact, which caps each allocation at
 * what the capacity holds.
 */
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string_view>
#include <zlib.h>

namespace kestrel::core {

namespace {

// The four 16-byte slots fill bytes 446 to 509, just before the 0x55AA signature at 510.
constexpr std::size_t mbr_slots_offset = 446;
constexpr std::size_t mbr_slot_size = 16;
constexpr std::uint8_t gpt_protective_type = 0xEE;
// Cap on entry size times entry count, checked before the array is allocated.
constexpr std::uint64_t gpt_array_limit = 16ull * 1024 * 1024;
constexpr std::size_t gpt_min_header_size = 92;
constexpr std::size_t gpt_min_entry_size = 128;
// The name field is 72 bytes, room for 36 UTF-16 code units.
constexpr std::size_t gpt_name_offset = 56;
constexpr std::size_t gpt_name_size = 72;
constexpr std::array<std::uint8_t, 8> gpt_signature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

bool bytes_equal(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view text) {
    // Tests offset first so bytes.size() - offset cannot wrap below zero.
    if (offset > bytes.size() || bytes.size() - offset < text.size()) {
        return false;
    }
    return std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The x86 jump a volume boot sector starts with: short with a NOP, or near.
bool has_boot_jump(std::span<const std::uint8_t> sector) {
    // Reads bytes 0 and 2 unchecked; the only caller passes a sector of at least 512 bytes, as
    // read_partition_table requires.
    return (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
}

bool has_sane_sector_size(std::span<const std::uint8_t> sector) {
    const std::uint32_t bytes_per_sector = le16(sector, 11);
    return bytes_per_sector >= 512 && bytes_per_sector <= 4096 &&
           std::has_single_bit(bytes_per_sector);
}

// A FAT12/FAT16 BPB as Windows and mkfs.fat write it. Its type text is short enough to turn up
// in an MBR's boot code, so the fields in front of it must be sane too.
bool is_fat12_16_boot_sector(std::span<const std::uint8_t> sector) {
    const std::uint8_t media = sector[21];
    const bool type = bytes_equal(sector, 54, "FAT12   ") || bytes_equal(sector, 54, "FAT16   ") ||
                      bytes_equal(sector, 54, "FAT     ");
    // Every check must pass, so zero counts, a media byte outside 0xF0 and 0xF8 to 0xFF, or a
    // missing 0x29 at 38 each reject the sector even when the type text matches.
    return has_boot_jump(sector) && has_sane_sector_size(sector) &&
           std::has_single_bit(sector[13]) && le16(sector, 14) != 0 && sector[16] != 0 &&
           le16(sector, 17) != 0 && (le16(sector, 19) != 0 || le32(sector, 32) != 0) &&
           le16(sector, 22) != 0 && (media == 0xF0 || media >= 0xF8) && sector[38] == 0x29 && type;
}

// An NTFS boot sector as Windows and mkntfs write it: the FAT fields of its BPB are zero, and
// a cluster of more than 128 sectors is given as a negative power of two (up to 2^12 sectors).
bool is_ntfs_boot_sector(std::span<const std::uint8_t> sector) {
    const std::uint8_t sectors_per_cluster = sector[13];
    // Values up to 0x80 must be a power of two, so zero fails; above that only 0xF4 to 0xFF pass,
    // which as signed bytes are -12 to -1, meaning 4096 down to 2 sectors.
    const bool cluster = sectors_per_cluster <= 0x80 ? std::has_single_bit(sectors_per_cluster)
                                                     : sectors_per_cluster >= 0xF4;
    return has_boot_jump(sector) && bytes_equal(sector, 3, "NTFS    ") &&
           has_sane_sector_size(sector) && cluster && le16(sector, 14) == 0 && sector[16] == 0 &&
           le16(sector, 17) == 0 && le16(sector, 19) == 0 && le16(sector, 22) == 0 &&
           le32(sector, 32) == 0 && le64(sector, 40) != 0;
}

// Volume boot sectors carry 0x55AA too; their boot code must not be read as slots.
bool is_volume_boot_sector(std::span<const std::uint8_t> sector) {
    // The exFAT text at 3 and the FAT32 text at 82 are enough by themselves; the FAT12/16 and NTFS
    // forms need their fuller checks.
    return bytes_equal(sector, 3, "EXFAT   ") || bytes_equal(sector, 82, "FAT32   ") ||
           is_fat12_16_boot_sector(sector) || is_ntfs_boot_sector(sector);
}

// Slots as a partitioning tool writes them: every boot flag 0x00 or 0x80, and a used slot that
// starts after the table. Boot messages fail at the flags. A boot loader keeps the BPB of the
// volume that was there before, so a volume boot sector with such slots is still an MBR.
bool has_partition_slots(std::span<const std::uint8_t> sector) {
    bool used = false;
    for (std::size_t slot = 0; slot < 4; ++slot) {
        const auto bytes = sector.subspan(mbr_slots_offset + mbr_slot_size * slot, mbr_slot_size);
        // A flag other than 0x00 or 0x80 in any slot rejects the whole table at once.
        if (bytes[0] != 0x00 && bytes[0] != 0x80) {
            return false;
        }
        // A slot counts as used only with a nonzero type, start and length; four empty slots
        // return false.
        used = used || (bytes[4] != 0 && le32(bytes, 8) != 0 && le32(bytes, 12) != 0);
    }
    return used;
}

// Exactly `length` bytes at `offset`. The buffer never outgrows what the capacity can hold, so a
// huge sector size on a small image costs a short read, not a huge allocation.
Result<std::vector<std::uint8_t>, RecoveryError> read_exact(ImageFileSource& source,
                                                            std::uint64_t capacity,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
    // When the range runs past capacity the buffer is cut short, and the read then fails as short:
    // capacity 1000, offset 512 and length 4096 give at most a 488-byte buffer and an error for
    // 4096 wanted.
    const std::uint64_t available = offset < capacity ? capacity - offset : 0;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, available)));
    KESTREL_TRY(const std::uint64_t got, read_image_at(source, offset, buffer));
    if (got != length) {
        return err(SourceError::short_read(length, got));
    }
    return buffer;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

std::string_view partition_scheme_text(PartitionScheme scheme) {
    switch (scheme) {
    case PartitionScheme::SuperFloppy:
        return "super-floppy";
    case PartitionScheme::Mbr:
        return "mbr";
    case PartitionScheme::Gpt:
        return "gpt";
    }
    return "super-floppy";
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // Starts from zlib's initial value, which is 0, so empty input gives 0.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    // zlib takes 32-bit lengths.
    constexpr std::size_t step = std::numeric_limits<uInt>::max() / 2;
    while (done < bytes.size()) {
        // Feeds the input in chunks of at most half the uInt range, carrying crc from one call to
        // the next, so larger spans still give one checksum.
        const std::size_t n = std::min(step, bytes.size() - done);
        crc = ::crc32(crc, bytes.data() + done, static_cast<uInt>(n));
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

Result<void, RecoveryError> check_range_in_capacity(std::uint64_t capacity, std::uint64_t offset,
                                                    std::uint64_t length) {
    // Tests the sum for wrap before computing it; a range ending exactly at capacity passes.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
        return err(RecoveryError::byte_range_overflow());
    }
    if (offset + length > capacity) {
        return err(RecoveryError::byte_range_exceeds_source(offset, length, capacity));
    }
    return Ok{};
}

Result<std::string, RecoveryError> guid_text(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) {
        return err(RecoveryError::invalid_structure("invalid GUID length"));
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    // Writes width hex digits of value, most significant first.
    const auto hex = [&](std::uint64_t value, int width) {
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(digits[(value >> shift) & 0xF]);
        }
    };
    // The first three groups are little-endian and the last eight bytes go out as stored: bytes 00
    // 01 through 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f.
    hex(le32(bytes, 0), 8);
    out.push_back('-');
    hex(le16(bytes, 4), 4);
    out.push_back('-');
    hex(le16(bytes, 6), 4);
    out.push_back('-');
    for (std::size_t i = 8; i < 16; ++i) {
        if (i == 10) {
            out.push_back('-');
        }
        hex(bytes[i], 2);
    }
    return out;
}

std::optional<std::string> gpt_entry_name(std::span<const std::uint8_t> bytes) {
    const std::size_t usable = std::min(bytes.size(), gpt_name_size);
    std::vector<std::uint16_t> units;
    // Reads at most 36 code units and stops at the first zero unit; an odd trailing byte is
    // ignored. A name with no units gives no name rather than an empty string.
    for (std::size_t i = 0; i + 2 <= usable; i += 2) {
        const std::uint16_t unit = le16(bytes, i);
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    if (units.empty()) {
        return std::nullopt;
    }
    return utf16_to_utf8(units);
}

PartitionTable whole_device_table(std::uint64_t capacity, std::uint32_t logical_sector_size) {
    PartitionTable table;
    table.scheme = PartitionScheme::SuperFloppy;
    table.logical_sector_size = logical_sector_size;
    PartitionEntry entry;
    entry.index = 1;
    entry.start_lba = 0;
    // Drops a trailing partial sector: capacity 1000 at 512 bytes per sector gives 1 sector; a
    // sector size of 0 gives 0 instead of dividing by zero.
    entry.sector_count = logical_sector_size == 0 ? 0 : capacity / logical_sector_size;
    table.partitions.push_back(std::move(entry));
    return table;
}

Result<std::vector<PartitionEntry>, RecoveryError>
read_mbr_entries(std::span<const std::uint8_t> sector0) {
    std::vector<PartitionEntry> entries;
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        const std::size_t offset = mbr_slots_offset + mbr_slot_size * slot;
        if (sector0.size() < offset + mbr_slot_size) {
            return err(RecoveryError::invalid_structure("truncated MBR entry"));
        }
        const auto bytes = sector0.subspan(offset, mbr_slot_size);
        const std::uint8_t type = bytes[4];
        const std::uint32_t count = le32(bytes, 12);
        // An empty type or a zero length marks an unused slot; index stays the slot number 1 to 4,
        // so gaps show where slots were empty.
        if (type == 0 || count == 0) {
            continue;
        }
        PartitionEntry entry;
        entry.index = slot + 1;
        entry.start_lba = le32(bytes, 8);
        entry.sector_count = count;
        entry.type_code = type;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<PartitionTable, RecoveryError> read_gpt(ImageFileSource& source, std::uint64_t capacity,
                                               std::uint32_t logical_sector_size) {
    const std::uint64_t n = logical_sector_size;
    // The header is the whole sector at LBA 1, byte offset n.
    KESTREL_TRY(const std::vector<std::uint8_t> header, read_exact(source, capacity, n, n));
    const std::span<const std::uint8_t> h_bytes(header);

    // The signature is checked before the header size, so a sector without it reports the missing
    // signature.
    if (header.size() < gpt_signature.size() ||
        !std::equal(gpt_signature.begin(), gpt_signature.end(), header.begin())) {
        return err(RecoveryError::invalid_structure("missing GPT signature"));
    }
    if (header.size() < gpt_min_header_size) {
        return err(RecoveryError::invalid_structure("invalid GPT header size"));
    }
    const std::uint32_t header_size = le32(h_bytes, 12);
    // header_size must lie between 92 and the sector size so the CRC covers only bytes that were
    // read.
    if (header_size < gpt_min_header_size || header_size > n) {
        return err(RecoveryError::invalid_structure("invalid GPT header size"));
    }
    // The stored CRC is computed with its own field at 16 set to zero, so a copy is zeroed there
    // before hashing.
    std::vector<std::uint8_t> copy(header.begin(), header.begin() + header_size);
    store_le<std::uint32_t>(copy, 16, 0);
    if (crc32(copy) != le32(h_bytes, 16)) {
        return err(RecoveryError::checksum_mismatch("GPT header"));
    }

    const std::uint32_t entry_size = le32(h_bytes, 84);
    if (entry_size < gpt_min_entry_size || entry_size % 8 != 0) {
        return err(RecoveryError::invalid_structure("invalid GPT entry size"));
    }
    const std::uint32_t entry_count = le32(h_bytes, 80);
    // Both factors are 32-bit, so the product fits in 64 bits.
    const std::uint64_t array_length = std::uint64_t{entry_size} * entry_count;
    if (array_length > gpt_array_limit) {
        return err(RecoveryError::unsupported("GPT entry array is too large"));
    }
    const std::uint64_t entry_lba = le64(h_bytes, 72);
    // Checks entry_lba times n for wrap before multiplying.
    if (entry_lba > std::numeric_limits<std::uint64_t>::max() / n) {
        return err(RecoveryError::byte_range_overflow());
    }
    const std::uint64_t array_offset = entry_lba * n;
    // The range is checked first, so an array past capacity gives a range error rather than a
    // short read.
    KESTREL_TRY_VOID(check_range_in_capacity(capacity, array_offset, array_length));
    KESTREL_TRY(const std::vector<std::uint8_t> array,
                read_exact(source, capacity, array_offset, array_length));
    if (crc32(array) != le32(h_bytes, 88)) {
        return err(RecoveryError::checksum_mismatch("GPT entry array"));
    }

    PartitionTable table;
    table.scheme = PartitionScheme::Gpt;
    table.logical_sector_size = logical_sector_size;
    const std::span<const std::uint8_t> all(array);
    // k is the 1-based position in the array and becomes the entry index, so skipped entries leave
    // gaps.
    for (std::uint32_t k = 1; k <= entry_count; ++k) {
        const auto entry_bytes = all.subspan(std::size_t{k - 1} * entry_size, entry_size);
        const auto type_guid = entry_bytes.first(16);
        // An all-zero type GUID marks an unused entry.
        if (all_zero(type_guid)) {
            continue;
        }
        const std::uint64_t first = le64(entry_bytes, 32);
        const std::uint64_t last = le64(entry_bytes, 40);
        if (last < first) {
            return err(RecoveryError::invalid_structure("GPT partition range is reversed"));
        }
        const std::uint64_t count = last - first + 1;
        // count wraps to zero only for first 0 and last 2^64 - 1, whose length does not fit in 64
        // bits.
        if (count == 0) {
            return err(RecoveryError::byte_range_overflow());
        }
        PartitionEntry entry;
        entry.index = k;
        entry.start_lba = first;
        entry.sector_count = count;
        // Cannot fail here because type_guid is always 16 bytes.
        KESTREL_TRY(entry.type_guid, guid_text(type_guid));
        entry.name = gpt_entry_name(entry_bytes.subspan(gpt_name_offset, gpt_name_size));
        table.partitions.push_back(std::move(entry));
    }
    return table;
}

Result<PartitionTable, RecoveryError> read_partition_table(ImageFileSource& source,
                                                           std::uint64_t capacity,
                                                           std::uint32_t logical_sector_size) {
    if (logical_sector_size < 512) {
        return err(RecoveryError::invalid_structure("logical sector size is smaller than 512"));
    }
    KESTREL_TRY(const std::vector<std::uint8_t> sector0,
                read_exact(source, capacity, 0, logical_sector_size));
    // Both bytes are in range because read_exact returned exactly logical_sector_size bytes, at
    // least 512.
    if (sector0[510] != 0x55 || sector0[511] != 0xAA) {
        return whole_device_table(capacity, logical_sector_size);
    }
    // A volume boot sector also ends in 0x55AA, so it means a super-floppy unless its slots pass
    // has_partition_slots.
    if (is_volume_boot_sector(sector0) && !has_partition_slots(sector0)) {
        return whole_device_table(capacity, logical_sector_size);
    }
    KESTREL_TRY(std::vector<PartitionEntry> entries, read_mbr_entries(sector0));
    // One protective slot anywhere among the four is enough; read_gpt's errors are returned as
    // they are, with no fallback to the MBR slots.
    const bool protective = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.type_code == gpt_protective_type;
    });
    if (protective) {
        return read_gpt(source, capacity, logical_sector_size);
    }
    if (!entries.empty()) {
        PartitionTable table;
        table.scheme = PartitionScheme::Mbr;
        table.logical_sector_size = logical_sector_size;
        table.partitions = std::move(entries);
        return table;
    }
    // A signed sector with no used slots is read as one partition over the whole device.
    return whole_device_table(capacity, logical_sector_size);
}

} // namespace kestrel::core
