// Tables written by the real tools, read back and compared with what the tools report.
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/platform/file.hpp"
#include "support/fs_images.hpp"
#include "support/print_partition.hpp"
#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrel::core {
namespace {

using test::quoted;
using test::run_tool;

// Reads the table with a 512-byte sector size, taking the length from the file itself. A failure
// to open the image becomes a RecoveryError, so callers handle one error type and can print it
// with display_recovery_error.
Result<PartitionTable, RecoveryError> read_table_of(const std::filesystem::path& path) {
    const auto length = std::filesystem::file_size(path);
    auto source =
        open_image_source(path, file_backed_identity(platform::path_text(path), length, 512));
    if (!source) {
        return err(RecoveryError(source.error()));
    }
    return read_partition_table(*source, length, 512);
}

// Creates an empty file, or empties an existing one, and then extends it to `size` bytes. No data
// is written, so the image starts as all zeros. Example: 16 << 20 gives 16,777,216 bytes, which is
// 32,768 sectors.
std::filesystem::path sparse_image(const test::TempDir& dir, const std::string& name,
                                   std::uint64_t size) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    return path;
}

// The script goes into a file next to the image (image path plus ".sfdisk") and is fed to sfdisk
// on stdin. The temporary ofstream flushes and closes at the end of its statement, before sfdisk
// runs. ASSERT_TRUE in a helper returns only from the helper, so the calling test carries on after
// a failure here.
void partition_with_sfdisk(const std::filesystem::path& image, const std::string& script) {
    const std::filesystem::path script_path = image.string() + ".sfdisk";
    std::ofstream(script_path) << script;
    ASSERT_TRUE(run_tool("sfdisk -q --no-reread --no-tell-kernel " + quoted(image) + " < " +
                         quoted(script_path) + " >/dev/null 2>&1"));
}

// If sfdisk fails, the EXPECT records the failure, but parsing still runs on whatever was
// captured. nlohmann::json::parse throws on empty or malformed text.
nlohmann::json sfdisk_json(const std::filesystem::path& image) {
    std::string out;
    EXPECT_TRUE(run_tool("sfdisk -J " + quoted(image), &out));
    return nlohmann::json::parse(out);
}

// Walks back over the trailing digits of a device node. "…/mbr.img3" gives 3 and "…/gpt.img12"
// gives 12. A node with no trailing digit leaves an empty substring, and std::stoul throws
// std::invalid_argument on it.
std::uint32_t node_number(const std::string& node) {
    std::size_t i = node.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1])) != 0)
        --i;
    return static_cast<std::uint32_t>(std::stoul(node.substr(i)));
}

// Goes through unsigned char because std::tolower is undefined for negative char values. sfdisk
// prints type GUIDs in upper case, while the comparison below expects our table's GUIDs in lower
// case.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Our table must list exactly the partitions the tool lists, with the same values.
void expect_matches_sfdisk(const PartitionTable& table, const nlohmann::json& report) {
    const auto& parts = report.at("partitiontable").at("partitions");
    // The counts are asserted first so the loop can index both lists. Entries are then compared by
    // position, so the two lists must also be in the same order.
    ASSERT_EQ(table.partitions.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& theirs = parts[i];
        const PartitionEntry& ours = table.partitions[i];
        // Adds sfdisk's own JSON for the entry to any failure in this iteration, so a mismatch
        // names its partition.
        SCOPED_TRACE(theirs.dump());
        EXPECT_EQ(ours.index, node_number(theirs.at("node").get<std::string>()));
        EXPECT_EQ(ours.start_lba, theirs.at("start").get<std::uint64_t>());
        EXPECT_EQ(ours.sector_count, theirs.at("size").get<std::uint64_t>());
        const std::string type = theirs.at("type").get<std::string>();
        if (table.scheme == PartitionScheme::Mbr) {
            // sfdisk gives the MBR type byte as bare hex: "c" parses to 12 and "83" to 131. An MBR
            // entry must carry neither a GUID nor a name.
            EXPECT_EQ(ours.type_code, std::stoul(type, nullptr, 16));
            EXPECT_FALSE(ours.type_guid);
            EXPECT_FALSE(ours.name);
        } else {
            EXPECT_FALSE(ours.type_code);
            // The GPT type must equal sfdisk's GUID in lower case, and no MBR code may be set. An
            // unnamed entry has no "name" key in the JSON, so it must come back as nullopt, not as
            // an empty string.
            EXPECT_EQ(ours.type_guid, lower(type));
            EXPECT_EQ(ours.name, theirs.contains("name")
                                     ? std::optional(theirs.at("name").get<std::string>())
                                     : std::nullopt);
        }
    }
}

// Each test gets its own TempDir for images, and every test is skipped where sfdisk cannot be
// found.
class PartitionTools : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::tool_available("sfdisk"))
            GTEST_SKIP() << "sfdisk is not installed";
    }
    test::TempDir dir;
};

TEST_F(PartitionTools, MbrWithSlotsOneAndThree) {
    // 16 MiB holds sectors 0 to 32,767, so both partitions fit: the first ends at 10,239 and the
    // second at 16,383. Slot 2 is left empty.
    const auto image = sparse_image(dir, "mbr.img", 16 << 20);
    partition_with_sfdisk(image, "label: dos\nunit: sectors\n\n"
                                 "mbr.img1 : start=2048, size=8192, type=c\n"
                                 "mbr.img3 : start=12288, size=4096, type=83\n");
    const auto table = read_table_of(image);
    ASSERT_TRUE(table) << display_recovery_error(table.error());
    EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
    expect_matches_sfdisk(*table, sfdisk_json(image));
    ASSERT_EQ(table->partitions.size(), 2u);
    // The second entry listed must be slot 3. The empty slot 2 is skipped, neither listed nor used
    // to renumber the slots.
    EXPECT_EQ(table->partitions[1].index, 3u);
}

TEST_F(PartitionTools, MbrWithBootCodeStaysMbr) {
    // The script names no node, so sfdisk puts its one partition in slot 1.
    const auto image = sparse_image(dir, "boot.img", 8 << 20);
    partition_with_sfdisk(image, "label: dos\n\nstart=2048, size=4096, type=7\n");
    {
        // Boot code in bytes 0-439, as an installed boot loader leaves it.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // Only bytes 0-439 change. The slots from byte 446 and the signature at 510 stay as sfdisk
        // wrote them, so non-zero bytes ahead of the slots must not stop the MBR reading. The
        // fstream closes at the end of the block, before the image is read.
        const std::string code(440, '\xF4');
        f.write(code.data(), static_cast<std::streamsize>(code.size()));
    }
    const auto table = read_table_of(image);
    ASSERT_TRUE(table) << display_recovery_error(table.error());
    EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
    expect_matches_sfdisk(*table, sfdisk_json(image));
}

// Sleuth Kit's word on whether sector 0 holds a partition table; nothing when it is missing.
std::optional<bool> mmls_finds_table(const std::filesystem::path& image) {
    if (!test::tool_available("mmls")) {
        return std::nullopt;
    }
    // Only mmls's exit status counts: success means it found a table. Its output is discarded.
    return run_tool("mmls " + quoted(image) + " >/dev/null 2>&1");
}

// The shell command that writes an NTFS volume of `sectors` from LBA `start` into `image`
// (quoted), leaving the rest of it as it is.
std::string mkntfs_at(const std::string& image, std::uint64_t start, std::uint64_t sectors) {
    // mkntfs builds the volume in a side file of sectors * 512 bytes and is told `start` through
    // -p. dd then copies the side file into the image from 512-byte block `start` with
    // conv=notrunc, so the image keeps its length and nothing outside that range changes. Example:
    // start 2048 and 100,000 sectors cover bytes 1,048,576 to 52,248,575. The steps are joined by
    // &&, so a failing step stops the rest and the side file can be left behind.
    const std::string part = image + ".ntfs";
    return "truncate -s " + std::to_string(sectors * 512) + " " + part + " && mkntfs -F -f -q -p " +
           std::to_string(start) + " " + part + " >/dev/null 2>&1 && dd if=" + part +
           " of=" + image + " bs=512 seek=" + std::to_string(start) +
           " conv=notrunc status=none && rm " + part;
}

// A boot loader written over a former whole-device volume keeps that volume's jump and BPB in
// sector 0, in front of the new slots.
TEST_F(PartitionTools, MbrWithAVolumesBpbStaysMbr) {
    // Each case formats a volume inside the one slot. It then copies that volume's first bpb_end
    // bytes over the start of sector 0, so sector 0 opens like the volume's boot sector while the
    // slots and signature past that point stay.
    struct Case {
        const char* what;
        const char* tool;
        std::string (*make)(const std::string& image); // the volume at LBA 2048
        std::size_t bpb_end;                           // the extended BPB ends before the boot code
        // Sleuth Kit takes any sector 0 with NTFS's name for the volume, slots or not.
        bool mmls_reads_slots = true;
    };
    // FAT32's extended BPB runs to 90 bytes and FAT12/16's to 62. All three values, and NTFS's 84,
    // stay below the slots at byte 446.
    const Case cases[] = {
        {"FAT12", "mkfs.fat",
         [](const std::string& image) { return "mkfs.fat -F 12 --offset 2048 " + image + " 4000"; },
         62},
        {"FAT16", "mkfs.fat",
         [](const std::string& image) {
             return "mkfs.fat -F 16 --offset 2048 " + image + " 50000";
         },
         62},
        {"FAT32", "mkfs.fat",
         [](const std::string& image) {
             return "mkfs.fat -F 32 --offset 2048 " + image + " 50000";
         },
         90},
        {"NTFS", "mkntfs", [](const std::string& image) { return mkntfs_at(image, 2048, 100000); },
         84, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!test::tool_available(c.tool)) {
            // GTEST_SKIP returns from the whole test. One missing tool therefore also skips the
            // later cases, even those whose tool is present.
            GTEST_SKIP() << c.tool << " is not installed";
        }
        // Each case gets a fresh image named after it. 64 MiB is 131,072 sectors, which holds the
        // slot's 100,000 sectors from LBA 2048.
        const auto image = sparse_image(dir, std::string(c.what) + ".img", 64 << 20);
        partition_with_sfdisk(image, "label: dos\n\nstart=2048, size=100000, type=c\n");
        // c.make receives a path that is already quoted, so the builders must not quote it again.
        ASSERT_TRUE(run_tool(c.make(quoted(image)) + " >/dev/null 2>&1"));
        auto bytes = test::read_file(image);
        // Copies from the volume's first byte (2048 × 512 = 1,048,576) onto byte 0 of the image.
        std::copy_n(bytes.begin() + 2048 * 512, c.bpb_end, bytes.begin());
        test::write_file(image, bytes);
        const auto table = read_table_of(image);
        ASSERT_TRUE(table) << display_recovery_error(table.error());
        EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
        expect_matches_sfdisk(*table, sfdisk_json(image));
        if (c.mmls_reads_slots) {
            // Passes when mmls is missing (nullopt) or when it finds the table. Only an explicit
            // "no table" fails the check.
            EXPECT_NE(mmls_finds_table(image), std::optional(false));
        }
    }
}

TEST_F(PartitionTools, GptWithNamesAndAGap) {
    const auto image = sparse_image(dir, "gpt.img", 32 << 20);
    // Slot 3 is left unused, and slot 4 is a one-sector partition with no name. Slot 2's name is
    // non-ASCII. Slot 5's 36-character name fills the GPT name field of 36 UTF-16 units exactly.
    partition_with_sfdisk(
        image, "label: gpt\n\n"
               "gpt.img1 : start=2048, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
               "name=\"DATA\"\n"
               "gpt.img2 : start=8192, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
               "name=\"사진 백업\"\n"
               "gpt.img4 : start=12288, size=1, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
               "gpt.img5 : start=16384, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
               "name=\"abcdefghijklmnopqrstuvwxyz0123456789\"\n");
    const auto table = read_table_of(image);
    ASSERT_TRUE(table) << display_recovery_error(table.error());
    EXPECT_EQ(table->scheme, PartitionScheme::Gpt);
    expect_matches_sfdisk(*table, sfdisk_json(image));
    ASSERT_EQ(table->partitions.size(), 4u);
    // The third entry listed is slot 4, so the gap at slot 3 is skipped. Its missing name must
    // come back as nullopt.
    EXPECT_EQ(table->partitions[2].index, 4u);
    EXPECT_EQ(table->partitions[2].name, std::nullopt);
}

TEST_F(PartitionTools, GptWithBrokenChecksumsIsNotReadAsMbr) {
    const auto image = sparse_image(dir, "gpt.img", 8 << 20);
    // sfdisk also writes a protective MBR with the GPT. Each case must therefore end in the GPT
    // checksum error, never in a successful MBR reading.
    partition_with_sfdisk(image, "label: gpt\n\nstart=2048, size=4096, name=\"a\"\n");
    // The untouched bytes are kept so each case flips its one byte in an otherwise intact image.
    const auto original = test::read_file(image);
    struct Case {
        const char* what;
        std::size_t offset; // byte flipped
        const char* text;
    };
    // Byte 512 starts LBA 1, the primary GPT header. Byte 1024 starts LBA 2, where the entry array
    // begins, and byte 56 of the first entry lies in that entry's name.
    const Case cases[] = {
        {"header", 512 + 40, "checksum mismatch: GPT header"}, // first usable LBA
        {"entry array", 1024 + 56, "checksum mismatch: GPT entry array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = original;
        // XOR with 1 changes a single bit, which is enough to break the CRC32 over that structure.
        bytes[c.offset] ^= 0x01;
        test::write_file(image, bytes);
        const auto table = read_table_of(image);
        ASSERT_FALSE(table);
        EXPECT_EQ(display_recovery_error(table.error()), c.text);
    }
}

// Windows formats sticks without a table and leaves its boot messages in bytes 446-509, which
// must not be taken for four slots.
void put_boot_messages(std::vector<std::uint8_t>& image, std::size_t sector_start,
                       test::WindowsBootCode code = test::WindowsBootCode::Fat) {
    // Writes in place through a span over the 512 bytes starting at sector_start, so the vector
    // must reach at least sector_start + 512.
    test::put_windows_boot_messages(std::span(image).subspan(sector_start, 512), code);
}

// The exFAT boot checksum over sectors 0-10 of a region, flags and percent-in-use excluded.
std::uint32_t exfat_boot_checksum(const std::vector<std::uint8_t>& image, std::size_t region,
                                  std::size_t sector_size) {
    // Each step rotates the 32-bit sum right by one bit and then adds the next byte. For example,
    // a sum of 3 becomes 0x80000001 before the byte is added. The skipped offsets are counted from
    // the start of the region, as i is.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 11 * sector_size; ++i) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + image[region + i];
    }
    return sum;
}

// Writes the region's checksum into every four-byte slot of its sector 11: 128 copies with
// 512-byte sectors. Call it after any change to sectors 0-10, or the stored checksum no longer
// matches.
void reseal_exfat_region(std::vector<std::uint8_t>& image, std::size_t region,
                         std::size_t sector_size) {
    const std::uint32_t sum = exfat_boot_checksum(image, region, sector_size);
    for (std::size_t at = 11 * sector_size; at < 12 * sector_size; at += 4) {
        store_le<std::uint32_t>(image, region + at, sum);
    }
}

// The table must hold exactly one entry: index 1, from LBA 0, spanning the whole file, with the
// last three fields empty. A 40 MiB image gives 81,920 sectors.
void expect_super_floppy(const std::filesystem::path& image) {
    const auto table = read_table_of(image);
    ASSERT_TRUE(table) << display_recovery_error(table.error());
    EXPECT_EQ(table->scheme, PartitionScheme::SuperFloppy);
    EXPECT_EQ(table->partitions, (std::vector<PartitionEntry>{
                                     {1, 0, std::filesystem::file_size(image) / 512, {}, {}, {}}}));
}

TEST_F(PartitionTools, VolumesWithoutTableAreOneVolume) {
    struct Case {
        const char* type; // as fsstat names it
        const char* tool;
        std::string (*make)(const std::string& image);
        test::WindowsBootCode code;
    };
    // mkfs.fat is given no size and fills the file. NTFS is given size / 512 = 81,920 sectors from
    // LBA 0.
    const std::uint64_t size = 40 << 20;
    const Case cases[] = {
        {"FAT12", "mkfs.fat",
         [](const std::string& image) { return "mkfs.fat -F 12 -S 512 " + image; },
         test::WindowsBootCode::Fat},
        {"FAT16", "mkfs.fat",
         [](const std::string& image) { return "mkfs.fat -F 16 -S 512 " + image; },
         test::WindowsBootCode::Fat},
        {"FAT32", "mkfs.fat",
         [](const std::string& image) { return "mkfs.fat -F 32 -S 512 " + image; },
         test::WindowsBootCode::Fat},
        {"NTFS", "mkntfs", [](const std::string& image) { return mkntfs_at(image, 0, size / 512); },
         test::WindowsBootCode::Ntfs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        if (!test::tool_available(c.tool)) {
            GTEST_SKIP() << c.tool << " is not installed";
        }
        const auto image = sparse_image(dir, std::string(c.type) + ".img", size);
        // No table is written, so each volume starts at sector 0 of the image.
        ASSERT_TRUE(run_tool(c.make(quoted(image)) + " >/dev/null 2>&1"));
        auto bytes = test::read_file(image);
        // The boot signature must be present. After the messages go in, sector 0 then has both a
        // signature and non-zero bytes where MBR slots would lie, which is the case under test.
        ASSERT_EQ(bytes[510], 0x55);
        put_boot_messages(bytes, 0, c.code);
        test::write_file(image, bytes);
        expect_super_floppy(image);
        // mmls must not report a table. A missing tool or "no table" both pass.
        EXPECT_NE(mmls_finds_table(image), std::optional(true));
        std::string fsstat;
        // Where fsstat is installed, it confirms the messages leave the volume readable as its own
        // type.
        if (test::tool_available("fsstat")) {
            ASSERT_TRUE(run_tool("fsstat " + quoted(image), &fsstat));
            EXPECT_NE(fsstat.find("File System Type: " + std::string(c.type) + "\n"),
                      std::string::npos);
        }
    }
}

TEST_F(PartitionTools, ExfatVolumeWithoutTableIsOneVolume) {
    if (!test::tool_available("mkfs.exfat"))
        GTEST_SKIP() << "mkfs.exfat is not installed";
    const auto image = sparse_image(dir, "exfat.img", 40 << 20);
    ASSERT_TRUE(run_tool("mkfs.exfat -b 512 " + quoted(image) + " >/dev/null 2>&1"));
    auto bytes = test::read_file(image);
    // Byte 108 of an exFAT boot sector holds the log2 of the sector size, so 9 means 512. The
    // assert stops the test if the tool chose another sector size.
    const std::size_t sector = std::size_t{1} << bytes[108];
    ASSERT_EQ(sector, 512u);
    // The checksum as computed here is the one the tool wrote.
    ASSERT_EQ(exfat_boot_checksum(bytes, 0, sector), le32(bytes, 11 * sector));
    // The backup boot region starts 12 sectors in, at byte 6,144 here. Both regions get the
    // messages and are then resealed, so each one's sector 11 matches its changed sectors 0-10.
    put_boot_messages(bytes, 0);
    put_boot_messages(bytes, 12 * sector);
    reseal_exfat_region(bytes, 0, sector);
    reseal_exfat_region(bytes, 12 * sector, sector);
    test::write_file(image, bytes);
    expect_super_floppy(image);
}

} // namespace
} // namespace kestrel::core
