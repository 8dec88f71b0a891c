/*
 * Tests the driver's argument handling. run_with runs the whole entry point and checks the exit
 * code, the two outputs and the exact usage text for each bad command line. parse_command is
 * called directly to check the values it fills in for valid command lines. parse_u32_option is
 * checked for its bounds and for which error message wins.
 */
#include "driver.hpp"
#include "cli_run.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace kestrel::cli {
namespace {

// Six usage lines; together with the error line above them, every usage error prints seven lines
// on standard error.
const std::string kUsage =
    "usage:\n"
    "kestrel-recovery-cli devices\n"
    "kestrel-recovery-cli scan --image <path> [--sector-size 512]\n"
    "kestrel-recovery-cli recover --image <path> --id <candidate> --output <path>\n"
    "kestrel-recovery-cli recover-all --image <path> --output-directory <path> [--name-prefix "
    "<prefix>]\n"
    "kestrel-recovery-cli image (--physical-drive <N> | --volume <LETTER>) --output <path> "
    "[--no-resume]\n";

TEST(Driver, UsageErrorsAreSevenLinesOnStandardError) {
    // Each case is an argument list without the program name, paired with its message. {"scan",
    // "--image", "a", "--image"}: a trailing --image gives "--image is required", while a trailing
    // --volume or --physical-drive gives "requires a value". In {"scan", "--image",
    // "--sector-size", "4096"}, --image takes "--sector-size" as its value, which leaves "4096"
    // unknown.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "missing command"},
        {{"scan"}, "--image is required"},
        {{"devices", "extra"}, "unknown argument: extra"},
        {{"--image", "x", "scan"}, "unknown argument: x"},
        {{"frobnicate", "--bar"}, "unknown argument: --bar"},
        {{"frobnicate"}, "unknown command"},
        {{"Scan", "--image", "a"}, "unknown command"},
        {{"scan", "--image", "a", "--image"}, "--image is required"},
        {{"scan", "--image", "--sector-size", "4096"}, "unknown argument: 4096"},
        {{"recover", "--image", "a", "--output", "o", "--id"}, "--id is required"},
        {{"recover"}, "--image is required"},
        {{"recover", "--image", "a", "--id", "i"}, "--output is required"},
        {{"recover-all", "--image", "a"}, "--output-directory is required"},
        {{"image", "--volume", ":"}, "invalid --volume: expected a drive letter"},
        {{"image", "--volume", "::"}, "invalid --volume: expected a drive letter"},
        {{"image", "--volume", "EF"}, "invalid --volume: expected a single ASCII drive letter"},
        {{"image", "--volume", "1"}, "invalid --volume: expected a single ASCII drive letter"},
        {{"image", "--volume", "\xC3\xA9"},
         "invalid --volume: expected a single ASCII drive letter"},
        {{"devices", "--volume"}, "--volume requires a value"},
        {{"image", "--physical-drive", "-1"},
         "invalid --physical-drive: invalid digit found in string"},
        {{"image", "--physical-drive", "4294967296"},
         "invalid --physical-drive: number too large to fit in target type"},
        {{"image", "--physical-drive", ""},
         "invalid --physical-drive: cannot parse integer from empty string"},
        {{"image", "--physical-drive", "+"},
         "invalid --physical-drive: invalid digit found in string"},
        {{"image", "--physical-drive"}, "--physical-drive requires a value"},
        {{"scan", "--sector-size", "4k"}, "invalid --sector-size: invalid digit found in string"},
        {{"scan", "--sector-size", "99999999999x"},
         "invalid --sector-size: number too large to fit in target type"},
        {{"image", "--volume", "E"}, "--output is required"},
        {{"image", "--output", "o", "--volume", "E", "--physical-drive", "1"},
         "--physical-drive and --volume are mutually exclusive"},
        {{"image", "--output", "o"}, "--physical-drive or --volume is required"},
        {{"image", "--output=o"}, "unknown argument: --output=o"},
        // A bad argument anywhere wins over the requirements and over the command word.
        {{"nothing", "--image", "a", "--bogus"}, "unknown argument: --bogus"},
    };
    for (const auto& [args, message] : cases) {
        const Ran r = run_with(args);
        // Exit code 2 and an empty standard output for every case.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // Error line first, then the usage block, with nothing else in between.
        EXPECT_EQ(r.err, "KESTREL_ERROR=" + message + "\n" + kUsage);
    }
}

TEST(Driver, ParsesCommands) {
    // parse_command expects the program name at index 0, as the entry point passes it.
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        return parse_command(args);
    };
    {
        // A repeated option keeps its last value; the sector size defaults to 512.
        auto c = parse({"scan", "--image", "a", "--image", "b"});
        ASSERT_TRUE(c);
        const auto& scan = std::get<command::Scan>(*c);
        EXPECT_EQ(scan.image, "b");
        EXPECT_EQ(scan.sector_size, 512u);
    }
    {
        // A sector size of 3 is the scan's concern, not the driver's.
        auto c = parse({"scan", "--image", "a", "--sector-size", "3"});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<command::Scan>(*c).sector_size, 3u);
    }
    {
        // A leading "+" is accepted before digits, though "+" alone is refused above.
        // --sector-size is accepted with image, and resume defaults to true.
        auto c = parse({"image", "--physical-drive", "+3", "--output", "o", "--sector-size", "1"});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<command::ImagePhysicalDrive>(*c).drive_number, 3u);
        EXPECT_TRUE(std::get<command::ImagePhysicalDrive>(*c).resume);
    }
    {
        // Leading zeros are read as decimal: "007" is 7.
        auto c = parse({"image", "--physical-drive", "007", "--output", "o", "--no-resume"});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<command::ImagePhysicalDrive>(*c).drive_number, 7u);
        EXPECT_FALSE(std::get<command::ImagePhysicalDrive>(*c).resume);
    }
    // Lower case and one or two trailing colons all give 'E'. The value "::" alone is refused
    // above, because it has no letter.
    for (const std::string value : {"e", "e:", "E::", "E"}) {
        auto c = parse({"image", "--volume", value, "--output", "o"});
        ASSERT_TRUE(c) << value;
        EXPECT_EQ(std::get<command::ImageVolume>(*c).letter, 'E');
    }
    {
        // devices parses even with --image given, whereas an unknown word such as "extra" is
        // refused.
        auto c = parse({"devices", "--image", "x"});
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::holds_alternative<command::Devices>(*c));
    }
    {
        auto c = parse(
            {"recover-all", "--image", "a", "--output-directory", "d", "--name-prefix", "IMG"});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<command::RecoverAll>(*c).name_prefix, "IMG");
    }
    {
        // An option's value is taken verbatim, even when it looks like an option.
        auto c = parse({"recover", "--image", "a", "--id", "--output", "--output", "o"});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<command::Recover>(*c).id, "--output");
        EXPECT_EQ(std::get<command::Recover>(*c).output, "o");
    }
}

TEST(Driver, ParseU32) {
    // The full u32 range is accepted, 0 to 4294967295. A leading space or a "0x" prefix is
    // refused.
    EXPECT_EQ(*parse_u32_option("sector-size", std::string("4294967295")), 4294967295u);
    EXPECT_EQ(*parse_u32_option("sector-size", std::string("0")), 0u);
    EXPECT_FALSE(parse_u32_option("sector-size", std::string(" 1")));
    EXPECT_FALSE(parse_u32_option("sector-size", std::string("0x10")));
    // The first problem met decides the reason.
    EXPECT_EQ(parse_u32_option("x", std::string("99999999999a")).error().substr(0, 48),
              "invalid --x: number too large to fit in target t");
    // Here the 'a' comes second, before any overflow, so the digit error is reported.
    EXPECT_EQ(parse_u32_option("x", std::string("1a99999999999")).error().substr(0, 41),
              "invalid --x: invalid digit found in strin");
}

} // namespace
} // namespace kestrel::cli
