// exFAT root folders made by hand: which deleted entry sets the scan offers as files.
#include "kestrel/core/partition.hpp"
#include "kestrel/core/scan.hpp"
#include "support/fs_images.hpp"
#include "support/sparse_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::core {
namespace {

// Ids and names of the candidates of the image's one volume.
std::vector<std::pair<std::string, std::string>> listed(const test::ExfatImage& v) {
    test::TempDir dir;
    v.image.write(dir / "exfat.img");
    test::OpenedImage image(dir / "exfat.img");
    const auto table = read_partition_table(image.source(), image.size(), 512);
    EXPECT_TRUE(table);
    const auto scans = scan_file_systems(image.source(), image.size(), *table);
    EXPECT_TRUE(scans) << display_recovery_error(scans.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : scans->at(0).candidates) {
        out.emplace_back(c.id, c.name);
    }
    return out;
}

TEST(ExfatScan, DeletedFoldersAreNotOfferedAsFiles) {
    struct Case {
        const char* what;
        std::uint16_t attributes; // of the first set's File entry
        bool listed;
    };
    const Case cases[] = {
        {"no attributes", 0x0000, true},
        {"archive", 0x0020, true},
        {"read-only, hidden, system", 0x0007, true},
        {"reserved bits", 0xFFC0, true},
        {"folder", 0x0010, false},
        {"archived folder", 0x0030, false},
        {"folder with every other bit", 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ExfatImage v(16, 2);
        const std::uint64_t root = v.cluster_at(2);
        v.file_set(root, 0, 0x05, 2, 4, 32768, "test", c.attributes);
        v.file_set(root, 3, 0x05, 2, 6, 100, "next.txt", 0x0020);
        std::vector<std::pair<std::string, std::string>> expected = {{"exfat:1:96", "next.txt"}};
        if (c.listed) {
            expected.insert(expected.begin(), {"exfat:1:0", "test"});
        }
        EXPECT_EQ(listed(v), expected);
    }
}

} // namespace
} // namespace kestrel::core
