/*
 * Tests the name and boot-sector helpers of the FAT32 and exFAT reader: 8.3 names and volume
 * labels, forbidden characters, rebuilding a deleted long name from its slots, rebuilding the high
 * word of deleted FAT32 start clusters with a cursor carried from entry to entry, exFAT entry-set
 * names and the exFAT boot checksum. Long-name cases write their slots into a crafted FAT32 image
 * and copy the bytes back out, so the slot layout comes from the test support code and is not
 * spelled out here.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "support/fs_images.hpp"

namespace kestrel::core {
namespace {

// Copies one byte per char, so label cases can be written as literals exactly as wide as the
// 11-byte field.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(FsNames, ShortEntryNameAndVolumeLabel) {
    struct Case {
        const char* raw;
        bool deleted;
        const char* name;
    };
    // A first byte of 0xE5 with `deleted` set comes out as '_'; trailing spaces of the base and
    // the extension are dropped, and the dot is left out when the extension is empty; the byte
    // 0xFF is not valid text and becomes U+FFFD, three bytes in UTF-8.
    const Case cases[] = {
        {"REPORT  TXT", false, "REPORT.TXT"}, {"\xE5" "EPORT  TXT", true, "_EPORT.TXT"},
        {"README     ", false, "README"},     {".          ", false, "."},
        {"A\xFF" "B     C  ", false, "A\xEF\xBF\xBD" "B.C"},
    };
    for (const auto& c : cases) {
        // Only the 11 name bytes are set; the rest of the 32-byte entry stays zero.
        std::array<std::uint8_t, 32> entry{};
        std::memcpy(entry.data(), c.raw, 11);
        EXPECT_EQ(short_entry_name(entry, c.deleted), c.name) << c.raw;
    }
    // A label of only spaces, or "NO NAME", gives no label; spaces are trimmed on both sides, as "
    // MY DISK   " shows.
    EXPECT_EQ(volume_label_text(bytes_of("           ")), std::nullopt);
    EXPECT_EQ(volume_label_text(bytes_of("NO NAME    ")), std::nullopt);
    EXPECT_EQ(volume_label_text(bytes_of("DATA       ")), "DATA");
    EXPECT_EQ(volume_label_text(bytes_of(" MY DISK   ")), "MY DISK");
}

TEST(FsNames, ForbiddenCharacters) {
    const std::pair<const char*, bool> cases[] = {
        {"photo 1.jpg", false}, {"사진.jpg", false},  {"a:b", true},    {"a\x01", true},
        {"a\x7F", true},         {"a\xC2\x85", true}, {"a\xC2\xA0", false}, {"a|b", true},
        {"a\"b", true},          {"a/b", true},       {"a\\b", true},   {"a<b>", true},
    };
    for (const auto& [text, forbidden] : cases) {
        EXPECT_EQ(name_has_forbidden_chars(text), forbidden) << text;
    }
}

// Deleted slots for `name` before a deleted 8.3 entry whose bytes 1-10 are "EPORT  TXT".
struct LongNameCase {
    // Whole 32-byte slots in directory order, as copied out of the crafted image.
    std::vector<std::uint8_t> slots;
    // The 8.3 entry the slots belong to; only its first 11 bytes are set.
    std::array<std::uint8_t, 32> entry{};
};

// The deleted entry has lost its first byte, so this checksums the name with a chosen first byte;
// the tests below expect slots to be taken only when some allowed first byte reproduces their
// checksum.
std::uint8_t checksum_with_first(std::uint8_t first) {
    std::array<std::uint8_t, 11> name{};
    std::memcpy(name.data(), "XEPORT  TXT", 11);
    name[0] = first;
    return short_name_checksum(name);
}

LongNameCase long_name_case(const std::vector<std::array<std::uint16_t, 13>>& units,
                            std::uint8_t checksum) {
    test::CraftedFat32 v;
    // Slots in directory order: the one farthest from the 8.3 entry first.
    for (std::size_t k = 0; k < units.size(); ++k) {
        // Reversed so the slot holding the end of the name is written first: with two 13-unit
        // chunks, k = 0 writes units[1].
        v.slot(2, k, checksum, units[units.size() - 1 - k]);
    }
    LongNameCase c;
    const std::size_t at = v.entry_at(2, 0);
    // Takes exactly one 32-byte slot per chunk, starting at the first entry of cluster 2.
    c.slots.assign(v.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   v.bytes.begin() + static_cast<std::ptrdiff_t>(at + 32 * units.size()));
    std::memcpy(c.entry.data(), "\xE5" "EPORT  TXT", 11);
    return c;
}

TEST(FsNames, DeletedLongNameRebuildAndRefusals) {
    const std::string twenty = "Quarterly-Report.txt";
    // Twenty characters need two slots of 13 units each.
    ASSERT_EQ(twenty.size(), 20u);
    const std::uint8_t ok_sum = checksum_with_first('R');
    {
        auto c = long_name_case(test::lfn_units(twenty), ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), twenty);
        c.entry[0] = 'R'; // a live 8.3 entry never takes deleted slots
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), std::nullopt);
    }
    // No allowed first byte reproduces a checksum: find one such value.
    std::optional<std::uint8_t> unmatched;
    // For each checksum 0-255, tries every first byte from 0x21 to 0xFF except the listed
    // punctuation and 0xE5; the first checksum that none of them reproduces gives slots that must
    // be refused.
    for (unsigned sum = 0; sum < 256 && !unmatched; ++sum) {
        bool any = false;
        for (unsigned g = 0x21; g <= 0xFF; ++g) {
            const bool allowed = std::string_view("\"*+,./:;<=>?[\\]|").find(static_cast<char>(g)) ==
                                     std::string_view::npos && g != 0xE5;
            any = any || (allowed && checksum_with_first(static_cast<std::uint8_t>(g)) == sum);
        }
        if (!any) unmatched = static_cast<std::uint8_t>(sum);
    }
    ASSERT_TRUE(unmatched.has_value());
    {
        auto c = long_name_case(test::lfn_units(twenty), *unmatched);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), std::nullopt);
    }
    // Filler 0xFFFF before the terminator; after it, only 0x0000/0xFFFF.
    {
        // A 0xFFFF filler before the 0x0000 terminator is refused.
        std::array<std::uint16_t, 13> u{'a', 'b', 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF,
                                        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        EXPECT_EQ(deleted_long_name(long_name_case({u}, ok_sum).slots,
                                    long_name_case({u}, ok_sum).entry),
                  std::nullopt);
        u = {'a', 'b', 0, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        auto c = long_name_case({u}, ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), "ab");
        // Any unit after the terminator other than 0x0000 or 0xFFFF is refused.
        u[5] = 'x';
        c = long_name_case({u}, ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), std::nullopt);
    }
    // Forbidden characters, a control byte, the dot names and an empty name are all refused, even
    // with a matching checksum.
    for (const std::string& bad : std::vector<std::string>{"a:b.txt", "a\x01" "b.txt", ".", "..", ""}) {
        auto c = long_name_case(test::lfn_units(bad), ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), std::nullopt) << bad;
    }
    {
        // A high surrogate with no low surrogate after it is refused; filler follows the
        // terminator.
        std::array<std::uint16_t, 13> u{0xD800, 'a', 0};
        for (std::size_t k = 3; k < 13; ++k) u[k] = 0xFFFF;
        auto c = long_name_case({u}, ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), std::nullopt);
        u[0] = 0xD83D, u[1] = 0xDE00; // a valid pair
        c = long_name_case({u}, ok_sum);
        EXPECT_EQ(deleted_long_name(c.slots, c.entry), "\xF0\x9F\x98\x80");
    }
}

TEST(FsNames, StartClusterCursorRebuildsHighWords) {
    StartClusterCursor cursor;
    // 65541 = 1 × 65536 + 5; the run end 65544 is 65541 plus 12288 / 4096 = 3 clusters.
    EXPECT_EQ(next_start_cluster(cursor, 1, 5, 12288, 4096, 200000), 65541u);
    EXPECT_EQ(cursor.run_end, 65544u);
    // With a high word of 0, the expected 65545 is the smallest value with low word 9 that is not
    // before the run end 65544; the run end then moves to 65548.
    EXPECT_EQ(next_start_cluster(cursor, 0, 9, 12288, 4096, 200000), 65545u);
    EXPECT_EQ(cursor.run_end, 65548u);
    // Same low word as the previous deleted entry: its start again.
    EXPECT_EQ(next_start_cluster(cursor, 0, 9, 100, 4096, 200000), 65545u);
    // The step that would reach the limit keeps the smaller value.
    StartClusterCursor near_limit{5, 5, 70000};
    // From a run end of 70000, low word 7 would become 65543, which is not below the limit 65500,
    // so 7 stays.
    EXPECT_EQ(next_start_cluster(near_limit, 0, 7, 1, 4096, 65500), 7u);
    // Outside the volume: returned as is, cursor emptied.
    EXPECT_EQ(next_start_cluster(cursor, 4, 0, 100, 4096, 200000), 262144u);
    EXPECT_EQ(cursor, StartClusterCursor{});
}

// The stored cluster is offered only where the rebuild moved it, and the cursor goes on from
// the start given.
TEST(FsNames, StartClusterCursorKeepsTheStoredClusterWhenAsked) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    // Each KeepStoredStart made here records the (stored, rebuilt) pair it is asked about and
    // gives the fixed answer.
    const auto keep = [&](bool answer) -> KeepStoredStart {
        return [&asked, answer](std::uint32_t stored, std::uint32_t rebuilt) {
            asked.emplace_back(stored, rebuilt);
            return answer;
        };
    };
    StartClusterCursor cursor;
    // A high word of 1 is given, so nothing is rebuilt and nothing is asked.
    EXPECT_EQ(next_start_cluster(cursor, 1, 5, 12288, 4096, 200000, keep(true)), 65541u);
    // Rebuilt would be 65545; the answer keeps the stored 9, which is why the first pair recorded
    // is {9, 65545}.
    EXPECT_EQ(next_start_cluster(cursor, 0, 9, 12288, 4096, 200000, keep(true)), 9u);
    EXPECT_EQ(cursor, (StartClusterCursor{9, 9, 65544}));
    // Same low word: the start given before, which is where it is stored, so nothing to ask.
    EXPECT_EQ(next_start_cluster(cursor, 0, 9, 100, 4096, 200000, keep(true)), 9u);
    // Rebuilt 65556 is refused, so the cursor goes on from 65556 and its run end is one cluster
    // later for 100 bytes.
    EXPECT_EQ(next_start_cluster(cursor, 0, 20, 100, 4096, 200000, keep(false)), 65556u);
    EXPECT_EQ(cursor, (StartClusterCursor{65556, 20, 65557}));
    // Same low word as a rebuilt start: asked about that start.
    EXPECT_EQ(next_start_cluster(cursor, 0, 20, 100, 4096, 200000, keep(true)), 20u);
    // Stored outside the data area: kept as rebuilt without asking.
    StartClusterCursor low_one{70000, 1, 70001};
    EXPECT_EQ(next_start_cluster(low_one, 0, 1, 100, 4096, 200000, keep(true)), 70000u);
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {9, 65545}, {20, 65556}, {20, 65556}}));
}

TEST(FsNames, ExfatEntryName) {
    std::vector<std::uint8_t> set(32 * 4);
    set[0] = 0x05;
    set[32] = 0x40;
    set[64] = 0x41;
    set[96] = 0x41;
    for (std::size_t k = 0; k < 15; ++k) {
        store_le<std::uint16_t>(set, 64 + 2 + 2 * k, static_cast<std::uint16_t>('a' + k));
        store_le<std::uint16_t>(set, 96 + 2 + 2 * k, static_cast<std::uint16_t>('A' + k));
    }
    // 17 units take all 15 of the first File Name entry and 2 of the second.
    EXPECT_EQ(exfat_entry_name(set, 17), "abcdefghijklmnoAB");
    // A name length of 0, and below, a set with no File Name entries, both give "_deleted".
    EXPECT_EQ(exfat_entry_name(set, 0), "_deleted");
    set[64] = 0x00, set[96] = 0x00; // no File Name entries
    EXPECT_EQ(exfat_entry_name(set, 5), "_deleted");
}

TEST(FsNames, ExfatBootChecksumAndLayout) {
    const std::uint64_t s = 512;
    std::vector<std::uint8_t> region(12 * s);
    std::memcpy(&region[3], "EXFAT   ", 8);
    // Fills the boot region from byte 11, so the name written at byte 3 stays, and every counted
    // byte varies.
    for (std::size_t i = 11; i < 11 * s; ++i) region[i] = static_cast<std::uint8_t>(i * 7);
    // The checksum rotates the sum right by one bit and adds each byte of the first 11 sectors
    // except 106, 107 and 112; the 12th sector is filled with that sum repeated every 4 bytes.
    const auto seal = [&](std::vector<std::uint8_t>& r) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 11 * s; ++i) {
            if (i != 106 && i != 107 && i != 112) sum = ((sum >> 1) | (sum << 31)) + r[i];
        }
        for (std::size_t i = 11 * s; i < 12 * s; i += 4) store_le<std::uint32_t>(r, i, sum);
    };
    seal(region);
    EXPECT_EQ(*exfat_boot_checksum_ok(region, s), true);
    // Changing a byte left out of the sum keeps the checksum right, and same_boot_layout ignores
    // those bytes too.
    for (const std::size_t excluded : {106u, 107u, 112u}) {
        auto changed = region;
        changed[excluded] ^= 0xFF;
        EXPECT_TRUE(*exfat_boot_checksum_ok(changed, s)) << excluded;
        EXPECT_TRUE(same_boot_layout(region, changed)) << excluded;
    }
    auto changed = region;
    changed[105] ^= 1;
    EXPECT_FALSE(*exfat_boot_checksum_ok(changed, s));
    changed = region;
    // A changed serial number with a fresh checksum passes the checksum but is a different layout.
    changed[100] ^= 1; // VolumeSerialNumber
    seal(changed);
    EXPECT_TRUE(*exfat_boot_checksum_ok(changed, s));
    EXPECT_FALSE(same_boot_layout(region, changed));
    // One byte short of 12 sectors fails.
    EXPECT_FALSE(*exfat_boot_checksum_ok(std::span(region).first(12 * s - 1), s));
    // 12 sectors of this size cannot fit in 64 bits; the result holds no value rather than true or
    // false.
    EXPECT_FALSE(exfat_boot_checksum_ok(region, UINT64_MAX / 4).has_value());
}

} // namespace
} // namespace kestrel::core
