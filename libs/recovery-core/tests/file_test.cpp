#include "kestrel/core/platform/file.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::core::platform {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A positioned write lands at its offset on every system, also in a file appended to before and
// in a held one: an append leaves no append mode behind.
TEST(File, APositionedWriteLandsAtItsOffsetAfterAnAppend) {
    test::TempDir dir;
    auto folder = Directory::open(dir.path());
    ASSERT_TRUE(folder) << folder.error().text();
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::function<Result<File, IoError>()> open;
    };
    const Case cases[] = {
        {"a new file", "new.bin", [&] { return File::create_new(dir / "new.bin"); }},
        {"a held file", "held.bin",
         [&]() -> Result<File, IoError> {
             KESTREL_TRY(HeldFile held, folder->open_locked("held.bin"));
             return std::move(held.file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = c.open();
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->append_all(bytes("abcdef")));
        ASSERT_TRUE(file->write_all_at(1, bytes("XY")));
        ASSERT_TRUE(file->append_all(bytes("gh")));
        file->close();
        EXPECT_EQ(test::read_file(dir.path() / c.file), bytes("aXYdefgh"));
    }
}

} // namespace
} // namespace kestrel::core::platform
