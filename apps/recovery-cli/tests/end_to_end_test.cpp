// The built program on card images made by real tools, checked against Sleuth Kit.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kestrel/core/platform/sha256.hpp"
#include "support/fs_images.hpp"
#include "support/fuse_folder.hpp"
#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"

namespace kestrel::cli {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Root of the source tree, taken from a build definition; the scripts and expected documents are
// read from there.
const std::filesystem::path kSource = KESTREL_SOURCE_DIR;

// Wraps a path in single quotes for the shell. Each ' becomes '\'' (close, escaped quote, reopen),
// so it's turns into 'it'\''s'.
std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Reads the whole file as binary; a file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Shell {
    int code;
    std::string out;
    std::string err;
};

// Runs a shell command line in `dir`, standard output and error captured.
Shell sh(const std::filesystem::path& dir, const std::string& command) {
    // Both outputs go to files inside dir and are read back. Those files are removed afterwards,
    // so later listings of dir do not see them.
    const std::string line = "cd " + quoted(dir) + " && " + command + " >" +
                             quoted(dir / ".stdout") + " 2>" + quoted(dir / ".stderr");
    const int status = std::system(line.c_str());
    // A command killed by a signal reports -1 instead of an exit status.
    Shell r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / ".stdout"),
            read_text(dir / ".stderr")};
    std::filesystem::remove(dir / ".stdout");
    std::filesystem::remove(dir / ".stderr");
    return r;
}

Shell cli(const std::filesystem::path& dir, const std::string& args) {
    // Program path from a build definition, quoted because it may contain spaces.
    return sh(dir, quoted(KESTREL_CLI_PATH) + " " + args);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement containing `from` is not
    // replaced again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Built once: the demo's sample card and a card with nothing deleted.
class Cards : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Built once for the whole suite. The sample script writes sample.img, originals/ and
        // deleted.txt into the folder, all used by the tests below. mkfs.fat makes a 36864 KiB
        // FAT32 image with --invariant, so its bytes, and the scan document, are fixed.
        dir_ = new TempDir();
        const Shell sample =
            sh(dir_->path(), quoted(kSource / "scripts" / "make_sample_image.sh") + " .");
        ASSERT_EQ(sample.code, 0) << sample.err;
        const Shell empty = sh(dir_->path(), "mkfs.fat -C -F 32 -s 1 -S 512 -n EMPTY --invariant "
                                             "empty.img 36864 >/dev/null");
        ASSERT_EQ(empty.code, 0) << empty.err;
    }
    static void TearDownTestSuite() {
        // The folder is owned through a raw pointer because static members live past the suite;
        // deleting it removes the images.
        delete dir_;
        dir_ = nullptr;
    }
    static const std::filesystem::path& dir() { return dir_->path(); }
    static std::filesystem::path expected(const std::string& name) {
        return kSource / "apps" / "recovery-cli" / "tests" / "expected" / name;
    }

  private:
    static inline TempDir* dir_ = nullptr;
};

// Each scan must match its checked-in document byte for byte, with nothing on standard error.
TEST_F(Cards, ScanDocuments) {
    const std::pair<std::string, std::string> cases[] = {
        {"sample.img", "sample.scan.json"},
        {"empty.img", "empty-fat32.scan.json"},
    };
    for (const auto& [image, document] : cases) {
        const Shell r = cli(dir(), "scan --image " + image);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, read_text(expected(document))) << image;
    }
}

TEST_F(Cards, RecoverAllMatchesOriginalsAndIcat) {
    // Kept to confirm at the end that recovery never wrote to the image.
    const auto before = read_file(dir() / "sample.img");
    TempDir out;
    const Shell r = cli(dir(), "recover-all --image sample.img --output-directory " +
                                   quoted(out.path() / "found"));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string folder = std::filesystem::canonical(out.path() / "found").string();
    // The expected summary holds "@DIR@" where the canonical output folder goes, because the
    // program prints that resolved path.
    EXPECT_EQ(r.out, replace_all(read_text(expected("sample.recover-all.json")), "@DIR@", folder));

    // Every deleted file comes back with the bytes it had before it was deleted.
    std::istringstream deleted(read_text(dir() / "deleted.txt"));
    // Upper-cased name -> recovered file: fls shows short names in the case their flags ask for.
    const auto upper = [](std::string text) {
        for (char& c : text) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return text;
    };
    // Recovered files keyed by upper-cased name, so fls names below can be matched whatever their
    // case.
    std::map<std::string, std::filesystem::path> by_name;
    for (const auto& entry : std::filesystem::directory_iterator(out.path() / "found")) {
        by_name[upper(entry.path().filename().string())] = entry.path();
    }
    std::size_t matched = 0;
    // Each line of deleted.txt is a path whose file name is looked up in originals/. Every
    // original is compared with every recovered file, so matched counts equal pairs; with four
    // files, 4 means each original was found.
    for (std::string path; std::getline(deleted, path);) {
        const auto original = read_file(dir() / "originals" / std::filesystem::path(path).filename());
        for (const auto& [name, file] : by_name) {
            matched += read_file(file) == original ? 1u : 0u;
        }
    }
    EXPECT_EQ(matched, 4u);
    EXPECT_EQ(by_name.size(), 4u);

    // The same bytes as Sleuth Kit's icat of each deleted entry.
    const Shell fls = sh(dir(), "fls -r -d -p sample.img");
    ASSERT_EQ(fls.code, 0) << fls.err;
    // An fls row for a deleted regular file: "r/r * <inode>:\t<path>". It captures the inode
    // number and the last path component.
    const std::regex row(R"(r/r \* (\d+):\t(?:.*/)?([^/]+))");
    std::size_t compared = 0;
    std::istringstream rows(fls.out);
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        const std::string name = upper(m[2]);
        // Every deleted entry that fls lists must have exactly one recovered file of that name.
        ASSERT_EQ(by_name.count(name), 1u) << line;
        const Shell icat = sh(dir(), "icat sample.img " + m[1].str());
        ASSERT_EQ(icat.code, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(icat.out.begin(), icat.out.end()),
                  read_file(by_name[name]))
            << line;
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
    // The image is byte for byte as it was before recovery.
    EXPECT_EQ(read_file(dir() / "sample.img"), before);
}

TEST_F(Cards, RecoverChecksTheDestination) {
    TempDir out;
    // A symlink to the cards folder, so alias/sample.img reaches the image through another path.
    std::filesystem::create_directory_symlink(dir(), out / "alias");
    write_file(out / "taken.jpg", {'o', 'l', 'd'});
    const std::string id = "fat32:1:597152"; // Holiday photo.jpg
    const std::string image = quoted(dir() / "sample.img");
    struct Case {
        std::string output;
        std::string error;
    };
    // The existing destination is refused, and so are three spellings of the image itself:
    // relative, through the symlink, and through "..".
    const Case cases[] = {
        {quoted(out / "taken.jpg"), "destination already exists"},
        {"sample.img", "source and output paths must be different"},
        {quoted(out / "alias" / "sample.img"), "source and output paths must be different"},
        {quoted(dir() / "originals" / ".." / "sample.img"),
         "source and output paths must be different"},
    };
    for (const auto& c : cases) {
        const Shell r = cli(dir(), "recover --image " + image + " --id " + id + " --output " + c.output);
        // Exit code 2 with only the error line; unlike usage errors, no usage text follows.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "KESTREL_ERROR=" + c.error + "\n") << c.output;
    }
    // The refused destination keeps its old bytes.
    EXPECT_EQ(read_file(out / "taken.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    // Run from out so the relative p.jpg lands there; OUTPUT echoes the path as given, and
    // BYTES_WRITTEN is the photo's size.
    const Shell r = cli(out.path(), "recover --image " + image + " --id " + id + " --output p.jpg");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "RESULT=KESTREL_RECOVERY_OK\nCANDIDATE_ID=" + id +
                         "\nOUTPUT=p.jpg\nBYTES_WRITTEN=2563\n");
    EXPECT_EQ(read_file(out / "p.jpg"), read_file(dir() / "originals" / "Holiday photo.jpg"));
}

// Another process that renames a file of its own over the temporary name while the real program
// writes a recovered file there, removes that name and writes a file under it, or cuts the file
// as it is named (exFAT through FUSE, where recovered files are written under temporary names):
// `recover` and `recover-all` report no such file as recovered, and the other process's file is
// left as it put it, under the temporary name.
TEST_F(Cards, AFileReplacedOrCutAsItIsRecoveredIsNotReported) {
    namespace fs = std::filesystem;
    const auto fuse = test::FuseFolder::exfat();
    // Without a FUSE exFAT mount, the temporary-name path these cases need cannot be reached.
    if (!fuse) {
        GTEST_SKIP() << "exFAT through FUSE cannot be mounted here";
    }
    const std::string changed =
        "I/O error: the recovered file was changed by another process while it was written";
    struct Case {
        std::string name;
        bool all; // recover-all, else recover
        test::CutAt at;
        test::Act act;
        std::uint64_t length = 0;
    };
    const Case cases[] = {
        {"recover, renamed over", false, test::CutAt::Write, test::Act::RenameOver},
        {"recover, cut as it is named", false, test::CutAt::Naming, test::Act::SetLength, 100},
        {"recover-all, removed and written anew", true, test::CutAt::Write, test::Act::Recreate},
    };
    const std::string image = quoted(dir() / "sample.img");
    const std::vector<std::uint8_t> other(test::other_process_bytes.begin(),
                                          test::other_process_bytes.end());
    TempDir marks;
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder under the mount for each run, so leftovers from one case are not counted
        // in the next.
        const fs::path folder = fuse->path() / ("run-" + std::to_string(++runs));
        fs::create_directory(folder);
        // The marker file shows the other process really acted; without it, the test would pass
        // without any interference.
        const fs::path acted = marks / ("acted-" + std::to_string(runs));
        const std::string args =
            c.all ? "recover-all --image " + image + " --output-directory " + quoted(folder)
                  : "recover --image " + image + " --id fat32:1:597152 --output " +
                        quoted(folder / "p.jpg");
        // The file pattern is built from the canonical folder path; the moment and the action come
        // from the case.
        const Shell r = sh(dir(), test::preload_write_cut(fs::canonical(folder).string() + "/*",
                                                          c.at, 1, c.length, acted, c.act) +
                                      " " + quoted(KESTREL_CLI_PATH) + " " + args);
        ASSERT_TRUE(fs::exists(acted)) << r.err;
        EXPECT_EQ(r.code, 2);
        std::set<std::string> recovered;
        if (c.all) {
            // One of four candidates fails: the first item has a null output and the "changed"
            // error, and the other three are recovered.
            EXPECT_EQ(r.err, "KESTREL_ERROR=batch recovery completed with 1 failures\n");
            const auto summary = nlohmann::json::parse(r.out);
            EXPECT_EQ(summary["recovered_count"], 3);
            EXPECT_EQ(summary["failed_count"], 1);
            EXPECT_EQ(summary["items"][0]["output"], nullptr);
            EXPECT_EQ(summary["items"][0]["error"], changed);
            for (const auto& item : summary["items"]) {
                // Names reported as recovered are collected so that the leftover check below skips
                // them.
                if (item["output"].is_string()) {
                    recovered.insert(
                        fs::path(item["output"].get<std::string>()).filename().string());
                }
            }
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "KESTREL_ERROR=" + changed + "\n");
        }
        // Besides the files reported recovered, only the other process's own file is left.
        std::size_t others = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // Every file not reported as recovered must be under a temporary name and hold exactly
            // the other process's bytes.
            if (recovered.count(name) == 0) {
                EXPECT_TRUE(name.starts_with(".kestrel-partial-")) << name;
                EXPECT_EQ(read_file(entry.path()), other) << name;
                ++others;
            }
        }
        // Cutting the length leaves nothing behind, while renaming over or recreating leaves the
        // other process's one file.
        EXPECT_EQ(others, c.act == test::Act::SetLength ? 0U : 1U);
    }
}

TEST_F(Cards, BatchWithFailuresPrintsItsSummaryAndExitsTwo) {
    // Files cannot be created in /proc: every item fails, the summary still comes first.
    const Shell r = cli(dir(), "recover-all --image sample.img --output-directory /proc/self "
                               "--name-prefix _");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "KESTREL_ERROR=batch recovery completed with 3 failures\n");
    EXPECT_NE(r.out.find("\"name_prefix\": \"_\",\n  \"selected_count\": 3,\n  "
                         "\"recovered_count\": 0,\n  \"failed_count\": 3,"),
              std::string::npos)
        << r.out;
    // The summary ends with its line feed even when the run fails.
    EXPECT_EQ(r.out.back(), '\n');
}

// FAT12 and FAT16 volumes as Windows formats them: no partition table, and boot messages where an
// MBR keeps its slots. The scan says the volume is neither FAT32 nor exFAT, rather than scanning
// slots made of text.
TEST(WindowsFormattedCards, Fat12And16AreOneVolumeOfUnknownKind) {
    struct Case {
        const char* fat;
        const char* kib;
        bool table; // sfdisk's table at LBA 2048, the volume's BPB kept in front of it
    };
    // FAT12 in 4 MiB and FAT16 in 32 MiB with no table, then FAT16 inside an MBR partition
    // starting at LBA 2048.
    const Case cases[] = {{"12", "4096", false}, {"16", "32768", false}, {"16", "32768", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("FAT") + c.fat + (c.table ? " in an MBR" : ""));
        TempDir dir;
        const std::string image = quoted(dir / "card.img");
        std::uint64_t start = 0;
        if (c.table) {
            start = 2048;
            // A 48 MiB file with one partition of type 6 at sector 2048, formatted at that offset.
            const Shell made =
                sh(dir.path(), "truncate -s 48M card.img && echo 'start=2048, type=6' | "
                               "sfdisk -q card.img && mkfs.fat -F 16 --offset 2048 card.img " +
                                   std::string(c.kib) + " >/dev/null");
            ASSERT_EQ(made.code, 0) << made.err;
        } else {
            const Shell made = sh(dir.path(), std::string("mkfs.fat -C -F ") + c.fat +
                                                  " card.img " + c.kib + " >/dev/null");
            ASSERT_EQ(made.code, 0) << made.err;
        }
        auto bytes = read_file(dir / "card.img");
        if (c.table) {
            // The first 62 bytes of the volume's boot sector, its BPB, are copied over LBA 0. The
            // MBR sector then also looks like a FAT boot sector, while its partition table further
            // in stays untouched.
            std::copy_n(bytes.begin() + 2048 * 512, 62, bytes.begin());
        } else {
            // Without a table, the boot messages are written where an MBR keeps its slots.
            test::put_windows_boot_messages(bytes);
        }
        write_file(dir / "card.img", bytes);

        const Shell r = cli(dir.path(), "scan --image card.img");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto doc = nlohmann::json::parse(r.out);
        const auto& table = doc.at("partition_table");
        EXPECT_EQ(table.at("scheme"), c.table ? "mbr" : "super-floppy");
        ASSERT_EQ(table.at("partitions").size(), 1u) << r.out;
        // The single volume starts at 0 without a table, and at 2048 inside the MBR.
        EXPECT_EQ(table.at("partitions").at(0).at("start_lba"), start);
        if (!c.table) {
            // Without a table the volume spans the whole image: 4096 KiB gives 8192 sectors.
            EXPECT_EQ(table.at("partitions").at(0).at("sector_count"), bytes.size() / 512);
        }
        ASSERT_EQ(doc.at("filesystems").size(), 1u);
        const auto& volume = doc.at("filesystems").at(0);
        EXPECT_EQ(volume.at("kind"), "unknown");
        EXPECT_EQ(volume.at("candidates").size(), 0u);
        // Only this warning, and no candidates: the volume is not scanned as FAT32 or exFAT.
        EXPECT_EQ(volume.at("warnings"),
                  nlohmann::json::array({"FAT32/exFAT signature not found"}));
    }
}

// NTFS as Windows formats a stick: no table, and the NTFS boot code's messages over the slots.
TEST(WindowsFormattedCards, NtfsIsOneVolumeOfUnknownKind) {
    if (!test::tool_available("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    TempDir dir;
    // 16 MiB, which is the 32768 sectors of 512 bytes expected below.
    const Shell made = sh(dir.path(), "truncate -s 16M card.img && mkntfs -F -f -q card.img");
    ASSERT_EQ(made.code, 0) << made.err;
    auto bytes = read_file(dir / "card.img");
    test::put_windows_boot_messages(bytes, test::WindowsBootCode::Ntfs);
    write_file(dir / "card.img", bytes);

    const Shell r = cli(dir.path(), "scan --image card.img");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    const auto& table = doc.at("partition_table");
    EXPECT_EQ(table.at("scheme"), "super-floppy");
    // One entry covering the whole image, with its type code, GUID and name null.
    EXPECT_EQ(table.at("partitions"),
              nlohmann::json::parse(R"([{"index": 1, "start_lba": 0, "sector_count": 32768,
                                         "type_code": null, "type_guid": null, "name": null}])"));
    ASSERT_EQ(doc.at("filesystems").size(), 1u);
    const auto& volume = doc.at("filesystems").at(0);
    EXPECT_EQ(volume.at("kind"), "unknown");
    EXPECT_EQ(volume.at("warnings"), nlohmann::json::array({"FAT32/exFAT signature not found"}));
}

// An image built by a fixture script. Sleuth Kit stops a deleted entry at its first cluster when
// the rest of its chain is still allocated, so for those entries icat gives only a prefix.
struct FixtureImage {
    std::string script;
    std::string folder;
    std::string image;
    std::set<std::string> icat_prefix_only;
};

// Lets gtest show a parameter by its image name in failure messages.
void PrintTo(const FixtureImage& fixture, std::ostream* os) { *os << fixture.image; }

class FixtureRecovery : public ::testing::TestWithParam<FixtureImage> {};

TEST_P(FixtureRecovery, RecoverAllMatchesOriginalsAndIcat) {
    const FixtureImage& fixture = GetParam();
    const auto dir = std::filesystem::path(KESTREL_BINARY_DIR) / "fixtures" / fixture.folder;
    // Fixtures are built under the build folder; a returned text is the reason they cannot be
    // built here.
    if (auto skip = test::build_fixtures(fixture.script, dir)) {
        GTEST_SKIP() << *skip;
    }
    if (test::run_command("command -v fls istat icat").status != 0) {
        GTEST_SKIP() << "Sleuth Kit (fls, istat, icat) is not installed";
    }
    const auto image = dir / fixture.image;
    // Hash kept to prove afterwards that the image was left unchanged.
    const std::string hash_before = core::platform::sha256_hex(read_text(image));

    TempDir out;
    const Shell r = cli(out.path(), "recover-all --image " + quoted(image) +
                                        " --output-directory found");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto summary = nlohmann::json::parse(r.out);
    ASSERT_EQ(summary.at("failed_count"), 0);

    // Rows for this image: FAT32 manifests name the image and partition offset first.
    std::uint64_t offset = 0;
    std::vector<std::vector<std::string>> rows;
    std::ifstream manifest(dir / "manifest.tsv");
    for (std::string line; std::getline(manifest, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');) {
            cells.push_back(cell);
        }
        // Six-cell rows lead with the image name and the partition offset. Rows for other images
        // are skipped, and both cells are dropped, which leaves the same layout as rows without
        // them. offset keeps the value from the last matching row.
        if (cells.size() == 6) {
            if (cells[0] != fixture.image) {
                continue;
            }
            offset = std::stoull(cells[1]);
            cells.erase(cells.begin(), cells.begin() + 2);
        }
        rows.push_back(cells); // name, size, [first cluster,] content
    }
    ASSERT_FALSE(rows.empty());

    // fls, istat and icat take the offset in 512-byte sectors: a 1048576-byte offset becomes "-o
    // 2048".
    const std::string where = "-o " + std::to_string(offset / 512) + " " + quoted(image);
    const Shell fls = sh(out.path(), "fls -r -d -p " + where);
    ASSERT_EQ(fls.code, 0) << fls.err;
    const std::regex fls_row(R"(r/r \* (\d+):\t(?:.*/)?([^/]+))");
    const auto upper = [](std::string text) {
        for (char& c : text) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return text;
    };

    for (const auto& row : rows) {
        const std::string& name = row.front();
        const std::uint64_t size = std::stoull(row[1]);
        // Content "-" means no original file exists to compare with.
        if (row.back() == "-") {
            continue; // no original to compare with
        }
        SCOPED_TRACE(name);
        // Two "_FILE.TXT" entries share a name; their sizes tell them apart.
        std::vector<std::filesystem::path> recovered;
        for (const auto& item : summary.at("items")) {
            // Name and size together must pick exactly one summary item.
            if (item.at("candidate_name") == name && item.at("bytes_written") == size) {
                recovered.emplace_back(item.at("output").get<std::string>());
            }
        }
        ASSERT_EQ(recovered.size(), 1u);
        const auto bytes = read_file(recovered[0]);
        EXPECT_EQ(bytes, read_file(dir / row.back()));

        // Sleuth Kit shows 8.3 names in the case their flags ask for.
        std::vector<std::string> inodes;
        std::istringstream lines(fls.out);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            // The name is matched without regard to case; istat's size then picks the one entry
            // among same-named ones.
            if (!std::regex_match(line, m, fls_row) || upper(m[2]) != upper(name)) {
                continue;
            }
            const Shell stat = sh(out.path(), "istat " + where + " " + m[1].str());
            if (stat.out.find("\nSize: " + std::to_string(size) + "\n") != std::string::npos) {
                inodes.push_back(m[1]);
            }
        }
        ASSERT_EQ(inodes.size(), 1u) << fls.out;
        const Shell icat = sh(out.path(), "icat " + where + " " + inodes[0]);
        ASSERT_EQ(icat.code, 0) << icat.err;
        const std::vector<std::uint8_t> tsk(icat.out.begin(), icat.out.end());
        // For these entries icat stops early, so its bytes must be a proper, non-empty prefix of
        // the recovered file.
        if (fixture.icat_prefix_only.contains(name)) {
            ASSERT_FALSE(tsk.empty());
            ASSERT_LT(tsk.size(), bytes.size());
            EXPECT_TRUE(std::equal(tsk.begin(), tsk.end(), bytes.begin()));
        } else {
            EXPECT_EQ(tsk, bytes);
        }
    }
    // The image hash is unchanged after recovery.
    EXPECT_EQ(core::platform::sha256_hex(read_text(image)), hash_before);
}

// A card image cut short, as an interrupted copy leaves it: the scan lists what lies inside
// the image and says what is missing, and every listed file is recovered as from the whole card.
TEST(CutImage, ScanAndRecoverAllGoAsFarAsTheImage) {
    const auto dir = std::filesystem::path(KESTREL_BINARY_DIR) / "fixtures" / "fat32";
    if (auto skip = test::build_fixtures("make_fat32_fixtures.sh", dir)) {
        GTEST_SKIP() << *skip;
    }
    TempDir out;
    const Shell whole = cli(out.path(), "scan --image " + quoted(dir / "mbr.img"));
    ASSERT_EQ(whole.code, 0) << whole.err;
    // Only the first volume's candidates are used to choose the cut.
    const auto full = nlohmann::json::parse(whole.out).at("filesystems").at(0);
    std::vector<std::uint64_t> ends;
    for (const auto& c : full.at("candidates")) {
        // Byte offset just past each candidate's data.
        ends.push_back(c.at("data_offset").get<std::uint64_t>() + c.at("size").get<std::uint64_t>());
    }
    std::sort(ends.begin(), ends.end());
    ASSERT_GE(ends.size(), 4u);
    // The middle end offset: with four ends sorted, index 2. Some candidates then end inside the
    // cut image and at least one past it.
    const std::uint64_t cut = ends[ends.size() / 2];
    std::filesystem::copy_file(dir / "mbr.img", out / "cut.img");
    std::filesystem::resize_file(out / "cut.img", cut);

    const Shell r = cli(out.path(), "scan --image cut.img");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto scan = nlohmann::json::parse(r.out).at("filesystems").at(0);
    const std::string warning = scan.at("warnings").at(0);
    // rfind at position 0 tests that the warning starts with this text, with the cut as the
    // missing range's offset.
    EXPECT_EQ(warning.rfind("Volume runs past the end of the image and was scanned only as far "
                            "as the image goes: missing byte range offset=" +
                                std::to_string(cut) + " length=",
                            0),
              0u)
        << warning;
    const std::size_t listed = scan.at("candidates").size();
    EXPECT_GT(listed, 0u);
    // Some, but not all, candidates are still listed.
    EXPECT_LT(listed, full.at("candidates").size());

    const Shell cut_all = cli(out.path(), "recover-all --image cut.img --output-directory cut");
    ASSERT_EQ(cut_all.code, 0) << cut_all.err;
    const Shell whole_all =
        cli(out.path(), "recover-all --image " + quoted(dir / "mbr.img") + " --output-directory whole");
    ASSERT_EQ(whole_all.code, 0) << whole_all.err;
    const auto cut_items = nlohmann::json::parse(cut_all.out);
    EXPECT_EQ(cut_items.at("failed_count"), 0);
    // Every listed candidate is recovered without failure.
    EXPECT_EQ(cut_items.at("recovered_count"), listed);
    std::map<std::string, std::string> whole_outputs;
    const auto whole_items = nlohmann::json::parse(whole_all.out);
    for (const auto& item : whole_items.at("items")) {
        // Outputs of the full run keyed by candidate id, so each file from the cut image is
        // compared with the same candidate from the whole image.
        whole_outputs[item.at("candidate_id").get<std::string>()] =
            item.at("output").get<std::string>();
    }
    for (const auto& item : cut_items.at("items")) {
        SCOPED_TRACE(item.at("candidate_name").get<std::string>());
        EXPECT_EQ(read_file(item.at("output").get<std::string>()),
                  read_file(whole_outputs.at(item.at("candidate_id").get<std::string>())));
    }
}

// A card whose copy stopped inside its second partition's exFAT FAT, before the root folder's
// entry: the first partition's deleted files are listed and recovered as from the whole card.
TEST(CutImage, ACardCutInsideItsExfatFatStillGivesItsFat32Files) {
    const auto dir = std::filesystem::path(KESTREL_BINARY_DIR) / "fixtures" / "card";
    if (auto skip = test::build_fixtures("make_card_fixtures.sh", dir)) {
        GTEST_SKIP() << *skip;
    }
    TempDir out;
    const Shell whole = cli(out.path(), "scan --image " + quoted(dir / "card.img"));
    ASSERT_EQ(whole.code, 0) << whole.err;
    // 43 MiB plus 16 bytes, or 45088784 bytes.
    const std::uint64_t cut = (42 + 1) * 1048576 + 16;
    std::filesystem::copy_file(dir / "card.img", out / "cut.img");
    std::filesystem::resize_file(out / "cut.img", cut);

    const Shell r = cli(out.path(), "scan --image cut.img");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto volumes = nlohmann::json::parse(r.out).at("filesystems");
    ASSERT_EQ(volumes.size(), 2u);
    // The first volume's scan is identical to the scan of the whole card.
    EXPECT_EQ(volumes.at(0), nlohmann::json::parse(whole.out).at("filesystems").at(0));
    EXPECT_EQ(volumes.at(1).at("kind"), "exfat");
    // The missing range runs from the cut to 106 MiB, and no deleted file is reported as left out.
    EXPECT_EQ(volumes.at(1).at("warnings").at(0),
              "Volume runs past the end of the image and was scanned only as far as the image "
              "goes: missing byte range offset=" +
                  std::to_string(cut) + " length=" + std::to_string(106 * 1048576 - cut) +
                  "; deleted files left out because their data lies there: 0.");

    const Shell all = cli(out.path(), "recover-all --image cut.img --output-directory found");
    ASSERT_EQ(all.code, 0) << all.err;
    const auto summary = nlohmann::json::parse(all.out);
    EXPECT_EQ(summary.at("failed_count"), 0);
    std::map<std::string, std::vector<std::uint8_t>> recovered;
    for (const auto& item : summary.at("items")) {
        recovered[item.at("candidate_name")] = read_file(item.at("output").get<std::string>());
    }
    // Exactly these two files come back, each with its original content.
    EXPECT_EQ(recovered, (std::map<std::string, std::vector<std::uint8_t>>{
                             {"holiday photo.jpg", read_file(dir / "content/photo.jpg")},
                             {"_OTES.TXT", read_file(dir / "content/notes.txt")}}));
}

// Five images: the four FAT32 images share one script and folder, and the exFAT image has its own.
// Each set names the entries that icat returns only in part.
INSTANTIATE_TEST_SUITE_P(
    RealTools, FixtureRecovery,
    ::testing::Values(FixtureImage{"make_fat32_fixtures.sh", "fat32", "super.img", {"_HAINED.PDF"}},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "mbr.img", {"_HAINED.PDF"}},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "gpt.img", {"_HAINED.PDF"}},
                      FixtureImage{"make_fat32_fixtures.sh", "fat32", "reused.img", {}},
                      FixtureImage{"make_exfat_fixtures.sh", "exfat", "exfat.img",
                                   {"fragmented.pdf"}}),
    [](const ::testing::TestParamInfo<FixtureImage>& p) {
        // The test name is the image name up to its first dot, such as "mbr", since gtest
        // parameter names cannot contain dots.
        return p.param.image.substr(0, p.param.image.find('.'));
    });

} // namespace
} // namespace kestrel::cli
#endif
