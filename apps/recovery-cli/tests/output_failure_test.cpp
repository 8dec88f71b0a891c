// Outputs that cannot be written in full: a full disk under the recovered files, a full device
// under standard output. Neither may pass for success or leave a cut-off file behind.
#ifndef _WIN32
#include "cli_run.hpp"
#include "kestrel/core/platform/file.hpp"
#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/mount.h>
#include <sys/wait.h>

namespace kestrel::cli {
namespace {

using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 509) & 0xFF);
    }
    return bytes;
}

// A FAT32 card whose three deleted files lie in directory order: small, large, small.
struct Card {
    TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::vector<std::uint8_t> first = pattern(1'000, 1), large = pattern(20'000, 2),
                              last = pattern(1'500, 3);
    std::string error;
    std::string large_id;

    Card() {
        write_file(dir / "first.txt", first);
        write_file(dir / "large.jpg", large);
        write_file(dir / "last.txt", last);
        const std::string img = test::quoted(image);
        const std::string script =
            "mkfs.fat -C -F 32 -s 1 -S 512 --invariant " + img + " 36864 >/dev/null && " +
            "mcopy -i " + img + " " + test::quoted(dir / "first.txt") + " ::FIRST.TXT && " +
            "mcopy -i " + img + " " + test::quoted(dir / "large.jpg") + " ::LARGE.JPG && " +
            "mcopy -i " + img + " " + test::quoted(dir / "last.txt") + " ::LAST.TXT && " +
            "mdel -i " + img + " ::FIRST.TXT ::LARGE.JPG ::LAST.TXT";
        if (!run_tool("export MTOOLS_SKIP_CHECK=1; " + script)) {
            error = "mkfs.fat or mtools failed";
            return;
        }
        const Ran scan = run_with({"scan", "--image", core::platform::path_text(image)});
        const auto document = nlohmann::json::parse(scan.out);
        for (const auto& fs : document["filesystems"]) {
            for (const auto& c : fs["candidates"]) {
                if (c["name"] == "_ARGE.JPG") {
                    large_id = c["id"];
                }
            }
        }
        if (large_id.empty()) {
            error = "the scan found no _ARGE.JPG: " + scan.err;
        }
    }
};

// A tmpfs of a few pages: recovered files fill it long before the large one is written.
class TinyDisk {
  public:
    explicit TinyDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
    ~TinyDisk() {
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    bool mounted_ = false;
};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

const std::string kNoSpace = "No space left on device (os error 28)";

TEST(FullDisk, FailedCopiesLeaveNoFileBehind) {
    Card card;
    if (!card.error.empty()) {
        GTEST_SKIP() << card.error;
    }
    TinyDisk disk(12 * 1024); // three pages
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    const std::string image = core::platform::path_text(card.image);

    // recover: the large file does not fit, and nothing stays under its name.
    {
        TinyDisk small(8 * 1024);
        ASSERT_TRUE(small.mounted());
        const auto output = small.path() / "large.jpg";
        const Ran r = run_with({"recover", "--image", image, "--id", card.large_id, "--output",
                                core::platform::path_text(output)});
        ASSERT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.err.find(kNoSpace), std::string::npos) << r.err;
        EXPECT_TRUE(names_in(small.path()).empty());
    }

    // recover-all: the large item fails and its file is gone, which also leaves room for the
    // last one; every file on the disk is one the summary reports as recovered.
    const Ran r = run_with({"recover-all", "--image", image, "--output-directory",
                            core::platform::path_text(disk.path())});
    ASSERT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "KESTREL_ERROR=batch recovery completed with 1 failures\n");
    const auto summary = nlohmann::json::parse(r.out);
    ASSERT_EQ(summary["items"].size(), 3U) << r.out;
    std::set<std::string> reported;
    for (const auto& item : summary["items"]) {
        if (item["error"].is_null()) {
            reported.insert(
                std::filesystem::path(item["output"].get<std::string>()).filename().string());
        } else {
            EXPECT_EQ(item["candidate_name"], "_ARGE.JPG");
            EXPECT_EQ(item["output"], nullptr);
            EXPECT_NE(item["error"].get<std::string>().find(kNoSpace), std::string::npos);
        }
    }
    EXPECT_EQ(reported, (std::set<std::string>{"_IRST.TXT", "_AST.TXT"}));
    EXPECT_EQ(names_in(disk.path()), reported);
    EXPECT_EQ(read_file(disk.path() / "_IRST.TXT"), card.first);
    EXPECT_EQ(read_file(disk.path() / "_AST.TXT"), card.last);
}

// The built program, its standard output on a device that is always full.
int exit_code_into_full_device(const std::string& args, std::string& err) {
    TempDir dir;
    const std::string line =
        test::quoted(KESTREL_CLI_PATH) + " " + args + " >/dev/full 2>" + test::quoted(dir / "err");
    const int status = std::system(line.c_str());
    std::ifstream in(dir / "err", std::ios::binary);
    err.assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardOutput, AFullDeviceFailsTheCommand) {
    Card card;
    if (!card.error.empty()) {
        GTEST_SKIP() << card.error;
    }
    const std::string image = test::quoted(card.image);
    TempDir out;
    const std::pair<std::string, std::string> cases[] = {
        {"scan --image " + image, "KESTREL_ERROR=cannot write standard output: " + kNoSpace + "\n"},
        {"recover --image " + image + " --id " + card.large_id + " --output " +
             test::quoted(out / "a.jpg"),
         "KESTREL_ERROR=cannot write standard output: " + kNoSpace + "\n"},
        // The command's own failure is the one reported.
        {"recover --image " + image + " --id nope --output " + test::quoted(out / "b.jpg"),
         "KESTREL_ERROR=candidate not found: nope\n"},
    };
    for (const auto& [args, expected] : cases) {
        std::string err;
        EXPECT_EQ(exit_code_into_full_device(args, err), 2) << args;
        EXPECT_EQ(err, expected) << args;
    }
}

} // namespace
} // namespace kestrel::cli
#endif
