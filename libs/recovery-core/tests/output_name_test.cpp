/*
 * Tests how recovered files are named on disk. sanitize_file_name turns the nine reserved
 * characters and control bytes into '_', and is_windows_device_name spots Windows device names.
 * choose_output_path picks a free path in a directory, adding a "-recovered-N" counter before the
 * last extension and giving up after 9999. Each naming case starts from a fresh TempDir and writes
 * every chosen path before asking for the next, so later candidates see earlier results as taken.
 * to_lower_full is tested on ASCII and non-ASCII text, and, off Windows, on multi-code-point and
 * invalid input.
 */
#include "kestrel/core/output_name.hpp"

#include <gtest/gtest.h>

#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/lowercase.hpp"
#include "support/temp_dir.hpp"

namespace kestrel::core {
namespace {

using test::TempDir;
using test::write_file;

TEST(OutputName, SanitizeReplacesTheNineReservedCharacters) {
    EXPECT_EQ(sanitize_file_name("a:b?.txt"), "a_b_.txt");
    // Each of the nine reserved characters maps to one '_', so nine characters in give nine
    // underscores out.
    EXPECT_EQ(sanitize_file_name("\"*/:<>?\\|"), "_________");
    // Controls become '_' too: a NUL would cut the path, Windows refuses the rest.
    EXPECT_EQ(sanitize_file_name("tab\there\x01 \xEC\x82\xAC\xEC\xA7\x84.jpg"),
              "tab_here_ \xEC\x82\xAC\xEC\xA7\x84.jpg");
    // The explicit length 6 keeps the embedded NUL. 0x00 and 0x1F become '_', while 0x7F is
    // expected to stay.
    EXPECT_EQ(sanitize_file_name(std::string("_\0\x1F\x7F.x", 6)), "___\x7F.x");
}

TEST(OutputName, WindowsDeviceNames) {
    // Matches ignore case and allow an extension, trailing dots or spaces, and the numbered COM
    // and LPT forms, including digit 0 for LPT.
    for (const char* name : {"CON", "con", "Con.txt", "NUL.tar.gz", "AUX.", "PRN  ", "prn. .",
                             "CON .txt", "com1", "COM9.log", "lpt1", "LPT0", "COM\xC2\xB9",
                             "conin$", "CONOUT$.x"}) {
        EXPECT_TRUE(is_windows_device_name(name)) << name;
    }
    // Near misses must not match: longer stems, a two-digit number, a bare COM or LPT, a prefix, a
    // suffix without a dot, and the empty string.
    for (const char* name : {"CONSOLE", "COM10", "COM", "LPT", "xCON", ".CON", "NUL_", "COMA",
                             "CON-recovered-1.txt", "", "recovered-file.bin"}) {
        EXPECT_FALSE(is_windows_device_name(name)) << name;
    }
}

TEST(OutputName, ChoosesFreeNamesInOrder) {
    struct Case {
        std::vector<std::string> taken;          // files there before
        std::vector<std::string> names;          // candidates, in batch order
        std::vector<std::string> expected;       // chosen file names
    };
    // A repeat gets -recovered-1, then -2, before the last extension. Blank names fall back to
    // recovered-file.bin, "a." gives a-recovered-1, and "." and ".." go straight to counted names.
    // A taken x-recovered-1 pushes the second x to -2.
    const Case cases[] = {
        {{}, {"PHOTO.JPG", "PHOTO.JPG", "PHOTO.JPG"},
         {"PHOTO.JPG", "PHOTO-recovered-1.JPG", "PHOTO-recovered-2.JPG"}},
        {{}, {"a:b?.txt", "a:b?.txt"}, {"a_b_.txt", "a_b_-recovered-1.txt"}},
        {{}, {"   ", "   ", ""}, {"recovered-file.bin", "recovered-file-recovered-1.bin",
                                  "recovered-file-recovered-2.bin"}},
        {{}, {"\xE3\x80\x80\t"}, {"recovered-file.bin"}},
        {{}, {" a "}, {" a "}},
        // The name made is the name reported, and such names do not use up the counter.
        {{}, {std::string("_\0AB.JPG", 8), std::string("_\0AB.JPG", 8), "_"},
         {"__AB.JPG", "__AB-recovered-1.JPG", "_"}},
        {{".profile", "archive.tar.gz", "README", "a.", "..."},
         {".profile", "archive.tar.gz", "README", "a.", "..."},
         {".profile-recovered-1", "archive.tar-recovered-1.gz", "README-recovered-1",
          "a-recovered-1", "..-recovered-1"}},
        {{}, {".", ".."}, {"recovered-file-recovered-1", "recovered-file-recovered-2"}},
        {{"x-recovered-1"}, {"x", "x"}, {"x", "x-recovered-2"}},
        // A device name would open the device on Windows: counted names instead, everywhere.
        {{}, {"CON.txt", "nul", "NUL.tar.gz", "com1 .jpg"},
         {"CON-recovered-1.txt", "nul-recovered-1", "NUL-recovered-1.tar.gz",
          "com1 -recovered-1.jpg"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& t : c.taken) {
            write_file(dir / t, {});
        }
        std::vector<std::string> chosen;
        for (const auto& name : c.names) {
            // Each call sees the files written by earlier iterations of this case.
            const auto path = choose_output_path(dir.path(), name);
            ASSERT_TRUE(path.has_value()) << name;
            // Every chosen path must sit directly in the directory.
            EXPECT_EQ(path->parent_path(), dir.path());
            chosen.push_back(platform::path_text(path->filename()));
            // Writing the file is what marks the name as taken for the next candidate.
            write_file(*path, {});
        }
        EXPECT_EQ(chosen, c.expected);
    }
}

TEST(OutputName, NineThousandNineHundredNinetyNineTries) {
    TempDir dir;
    write_file(dir / "f.txt", {});
    // f.txt and counters 1 to 9998 are taken, which leaves 9999 as the only free name.
    for (int n = 1; n <= 9998; ++n) {
        write_file(dir / ("f-recovered-" + std::to_string(n) + ".txt"), {});
    }
    const auto last = choose_output_path(dir.path(), "f.txt");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->filename(), "f-recovered-9999.txt");
    write_file(*last, {});
    // With 9999 also taken, no further counter is tried and the result is empty.
    EXPECT_FALSE(choose_output_path(dir.path(), "f.txt").has_value());
}

TEST(Lowercase, FullUnicodeMapping) {
    // ASCII letters are lowered and digits stay as they are.
    EXPECT_EQ(platform::to_lower_full("DSC0001.JPG"), "dsc0001.jpg");
    EXPECT_EQ(platform::to_lower_full("\xC3\x84pfel \xD0\x9C\xD0\x98\xD0\xA0"), // Äpfel МИР
              "\xC3\xA4pfel \xD0\xBC\xD0\xB8\xD1\x80");
    // A string with no case mapping is expected back byte for byte.
    EXPECT_EQ(platform::to_lower_full("\xEC\x82\xAC\xEC\xA7\x84"), "\xEC\x82\xAC\xEC\xA7\x84");
    EXPECT_EQ(platform::to_lower_full(""), "");
#ifndef _WIN32
    // U+0130 lower-cases to two code points: i and U+0307.
    EXPECT_EQ(platform::to_lower_full("\xC4\xB0X"), "i\xCC\x87x");
    // Invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(platform::to_lower_full("A\xFF"), "a\xEF\xBF\xBD");
#endif
}

} // namespace
} // namespace kestrel::core
