#include "platform/win32/reparse_tag.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace kestrel::core::platform::win32 {
namespace {

// Folders a cloud sync client keeps hold their files as reparse points: only the kinds that
// stand for another name are refused as links.
TEST(ReparseTag, OnlyTheKindsThatStandForAnotherNameLeadElsewhere) {
    struct Case {
        std::string name;
        std::uint32_t tag;
        bool elsewhere;
    };
    const Case cases[] = {
        {"symbolic link", 0xA000000C, true},
        {"junction or mount point", 0xA0000003, true},
        {"WSL symbolic link", 0xA000001D, true},
        {"container link", 0xA0000027, true},
        {"cloud file", 0x9000001A, false},
        {"cloud file of a sync root's kind", 0x9000701A, false},
        {"OneDrive", 0x80000021, false},
        {"deduplicated", 0x80000013, false},
        {"compressed (WOF)", 0x80000017, false},
        {"hierarchical storage", 0xC0000004, false},
        {"projected file system", 0x9000001C, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reparse_tag_leads_elsewhere(c.tag), c.elsewhere);
    }
}

} // namespace
} // namespace kestrel::core::platform::win32
