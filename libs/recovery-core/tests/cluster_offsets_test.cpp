/*
 * Tests ClusterOffsets, a sequence of byte offsets stored as runs of evenly stepped values. Each
 * case checks that iteration, size and equality with a vector give back the offsets, and counts
 * the runs. It then takes every prefix, checks its offsets, and appends to it to show the sequence
 * it came from stays unchanged.
 */
#include "kestrel/core/records.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace kestrel::core {
namespace {

// Copies the offsets out through begin and end for comparison with a vector.
std::vector<std::uint64_t> listed(const ClusterOffsets& offsets) {
    return {offsets.begin(), offsets.end()};
}

TEST(ClusterOffsets, RunsGiveBackEveryOffsetAndPrefixesShare) {
    struct Case {
        std::vector<std::uint64_t> offsets;
        std::size_t runs;
    };
    // A run is consecutive offsets with one step, whether rising, falling or zero. For example, 0,
    // 512, 4096, 4608, 5120, 100 splits into 0 to 512, 4096 to 5120, and 100.
    const Case cases[] = {
        {{}, 0},
        {{4096}, 1},
        {{0, 512, 1024, 1536}, 1},
        {{8192, 4096, 0}, 1}, // a chain may run backwards
        {{0, 512, 4096, 4608, 5120, 100}, 3},
        {{UINT64_MAX - 511, 0, 4096}, 2},
        {{7, 7, 7}, 1},
    };
    for (const Case& c : cases) {
        const ClusterOffsets built(c.offsets);
        EXPECT_EQ(listed(built), c.offsets);
        EXPECT_EQ(built.size(), c.offsets.size());
        EXPECT_EQ(built.run_count(), c.runs);
        EXPECT_TRUE(built == c.offsets);
        // k runs up to and including size, so both the empty prefix and the whole sequence are
        // taken.
        for (std::size_t k = 0; k <= c.offsets.size(); ++k) {
            ClusterOffsets prefix = built.prefix(k);
            EXPECT_EQ(
                listed(prefix),
                std::vector(c.offsets.begin(), c.offsets.begin() + static_cast<std::ptrdiff_t>(k)));
            // Growing a prefix never changes the chain it shares.
            prefix.push_back(1);
            EXPECT_EQ(listed(built), c.offsets);
            EXPECT_EQ(prefix.size(), k + 1);
        }
    }
    // Same size and run count but different offsets: equality compares the values themselves.
    EXPECT_FALSE(ClusterOffsets({0, 512}) == ClusterOffsets({0, 1024}));
}

} // namespace
} // namespace kestrel::core
