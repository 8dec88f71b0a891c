#ifdef _WIN32
#include "platform/win32/file_identity.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kestrel::core::platform::win32 {
namespace {

FileIdentity identity(std::uint64_t volume, std::uint8_t first) {
    FileIdentity out{volume, {}};
    out.id[0] = first;
    return out;
}

// On ReFS two files can share a 64-bit index: the 128-bit ids decide wherever both files have
// one, and an index is never held against a 128-bit id.
TEST(FileIdentity, TheWidestIdBothFilesHaveDecides) {
    struct Case {
        std::string name;
        HandleIdentity a;
        HandleIdentity b;
        bool same;
    };
    const FileIdentity index = identity(0x1234, 7);
    const Case cases[] = {
        {"128-bit ids differ, indexes agree",
         {identity(0xAB001234, 1), index},
         {identity(0xAB001234, 2), index},
         false},
        {"128-bit ids agree",
         {identity(0xAB001234, 1), index},
         {identity(0xAB001234, 1), index},
         true},
        {"only one has a 128-bit id, indexes agree",
         {identity(0xAB001234, 7), index},
         {std::nullopt, index},
         true},
        {"neither has one, indexes differ",
         {std::nullopt, index},
         {std::nullopt, identity(0x1234, 8)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_file(c.a, c.b), c.same);
    }
}

} // namespace
} // namespace kestrel::core::platform::win32
#endif
