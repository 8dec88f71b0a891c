/*
 * Checks byte_size_text: counts below 1024 stay whole bytes, and larger ones get one decimal in
 * binary units, up to TB at most.
 */
#include "format.hpp"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

TEST(ByteSizeText, UnitsAndRounding) {
    // 16,000,000,000 / 2^30 is about 14.90, which gives 14.9 GB. Nothing above TB is used, so 2^50
    // shows as 1024.0 TB and UINT64_MAX as 16777216.0 TB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {16'000'000'000ULL, "14.9 GB"},
        {16ULL << 30, "16.0 GB"},
        {1ULL << 50, "1024.0 TB"},
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(byte_size_text(bytes), text) << bytes;
    }
}

} // namespace
} // namespace kestrel::app
