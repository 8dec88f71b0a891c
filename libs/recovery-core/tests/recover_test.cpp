/*
 * Tests copying a recovery candidate out of an image: to a path, into a held folder, under a free
 * name the code chooses, and as a bounded preview. Image writes patterned bytes so that a read at
 * a wrong offset shows, and expected bytes are cut from the same image with Image::at. The
 * contiguous and chain helpers build candidates with 4,096-byte clusters by default. Folder cases
 * go through in_each_folder, which runs every case in a fresh folder of each kind Folders offers,
 * opened as a platform::Directory. The callback passed to recover_candidate is called before each
 * piece and before naming, and returns true to cancel; recover_meddled instead arms another
 * process through arm_write_cut and reports how often it acted.
 */
#include "kestrel/core/recover.hpp"
#include "support/fuse_folder.hpp"
#include "support/naming_hook.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <regex>
#include <set>
#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrel::core {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// An image whose every byte differs from its neighbours, so a read at the wrong offset shows.
struct Image {
    // Members are built in declaration order, so dir exists before path is formed from it. Moving
    // dir below path would build the path from an unconstructed TempDir.
    TempDir dir;
    std::vector<std::uint8_t> bytes;
    std::filesystem::path path;

    explicit Image(std::size_t length) : bytes(length), path(dir / "image.img") {
        for (std::size_t i = 0; i < length; ++i) {
            // Each byte is 7 times its offset, plus one for every 251 bytes before it, mod 256.
            // Offset 1 holds 7 and offset 251 holds 222.
            bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
        }
        write_file(path, bytes);
    }
    // Each call opens a new source over the written file with 512-byte sectors, so every case
    // reads through its own source.
    ImageFileSource open() const {
        auto source = open_image_source(
            path, file_backed_identity(platform::path_text(path), bytes.size(), 512));
        EXPECT_TRUE(source.has_value());
        return std::move(source).value();
    }
    // Copies [offset, offset + length). No bounds are checked, so callers must keep the range
    // inside the image.
    std::vector<std::uint8_t> at(std::size_t offset, std::size_t length) const {
        return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
};

// Builds a candidate laid out in one run from data_offset. The fixed name "FILE.BIN" is the base
// that the naming test expects. A cluster_size of 0 lets tests reach the zero-size error.
RecoveryCandidate contiguous(std::uint64_t data_offset, std::uint64_t size,
                             std::uint32_t cluster_size = 4096) {
    RecoveryCandidate c;
    c.id = "fat32:0:1";
    c.name = "FILE.BIN";
    c.data_offset = data_offset;
    c.size = size;
    c.cluster_size = cluster_size;
    c.recoverability = Recoverability::ContiguousLikely;
    return c;
}

// Each offset is one cluster of the default 4,096 bytes, and clusters are read in list order.
// data_offset is the first offset, or 0 for an empty list, which a test moves to show that an
// empty chain is read contiguously.
RecoveryCandidate chain(std::vector<std::uint64_t> offsets, std::uint64_t size) {
    RecoveryCandidate c = contiguous(offsets.empty() ? 0 : offsets.front(), size);
    c.recoverability = Recoverability::FatChain;
    c.cluster_offsets = std::move(offsets);
    return c;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(RecoverCandidate, CopiesContiguousAndChainLayouts) {
    // The last piece ends exactly at the image end: a read longer than 1,808 bytes would fail.
    const Image image(40'960 + 1'808);
    // Ten clusters end at 40,960, so a piece read there has only the last 1,808 bytes of the
    // image.
    const std::uint64_t c_at = 40'960;
    struct Case {
        std::string name;
        RecoveryCandidate candidate;
        std::vector<std::uint8_t> expected;
    };
    // The contiguous case reads the last 10,000 bytes, from 32,768. The chain gives 4,096 + 4,096
    // + 1,808 = 10,000 bytes, and list order, not offset order, decides where each piece lands in
    // the output.
    const Case cases[] = {
        {"contiguous", contiguous(40'960 + 1'808 - 10'000, 10'000),
         image.at(40'960 + 1'808 - 10'000, 10'000)},
        {"chain out of order", chain({20'480, 4'096, c_at}, 10'000),
         concat({image.at(20'480, 4'096), image.at(4'096, 4'096), image.at(c_at, 1'808)})},
        {"chain without offsets reads contiguously",
         [] {
             // Moving data_offset to 8,192 shows that a chain without offsets falls back to a
             // contiguous read from there.
             auto c = chain({}, 5'000);
             c.data_offset = 8'192;
             return c;
         }(),
         image.at(8'192, 5'000)},
        {"contiguous-likely ignores offsets",
         [] {
             // A ContiguousLikely candidate reads from data_offset, so the stray 8,192 in
             // cluster_offsets must have no effect.
             auto c = contiguous(100, 300);
             c.cluster_offsets = {8'192};
             return c;
         }(),
         image.at(100, 300)},
        {"empty file", contiguous(0, 0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new output folder per case, so a file left by an earlier case cannot make this one
        // fail as already existing.
        TempDir out;
        auto source = image.open();
        const auto written = recover_candidate(source, c.candidate, out / "out.bin");
        ASSERT_TRUE(written.has_value()) << display_recovery_error(written.error());
        // The count returned must be the number of bytes written: 0 for the empty file.
        EXPECT_EQ(*written, c.expected.size());
        EXPECT_EQ(read_file(out / "out.bin"), c.expected);
    }
}

TEST(RecoverCandidate, ShortChainStopsWithTheSmallerCount) {
    const Image image(16'384);
    TempDir out;
    auto source = image.open();
    // The chain holds one 4,096-byte cluster for a 10,000-byte file. The copy stops where the
    // chain ends and reports 4,096 as a success, not an error.
    const auto written = recover_candidate(source, chain({8'192}, 10'000), out / "out.bin");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 4'096u);
    EXPECT_EQ(read_file(out / "out.bin"), image.at(8'192, 4'096));
}

TEST(RecoverCandidate, ExistingOutputIsRefusedAndUntouched) {
    const Image image(8'192);
    TempDir out;
    const std::vector<std::uint8_t> before{'k', 'e', 'e', 'p'};
    // The destination exists before the run. The run must refuse it and leave these four bytes as
    // they were.
    write_file(out / "taken.bin", before);
    auto source = image.open();
    const auto written = recover_candidate(source, contiguous(0, 100), out / "taken.bin");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(display_recovery_error(written.error()), "destination already exists");
    EXPECT_EQ(read_file(out / "taken.bin"), before);
}

TEST(RecoverCandidate, FailuresAfterCreationRemoveTheOutput) {
    const Image image(12'288);
    struct Case {
        std::string name;
        RecoveryCandidate candidate;
        std::string error;
    };
    // Size 10 keeps the candidate non-empty, so the metadata-only refusal is reached.
    auto metadata_only = contiguous(0, 10);
    metadata_only.recoverability = Recoverability::MetadataOnly;
    // In both read-error cases the first two pieces read whole. The third piece starts at 12,288
    // (the image end) or at 1,000,000, so none of its 1,808 bytes arrive.
    const Case cases[] = {
        {"metadata only", metadata_only,
         "unsupported: candidate has metadata only and cannot be recovered"},
        {"zero cluster size", contiguous(0, 10, 0),
         "invalid structure: candidate cluster size is zero"},
        // The third cluster lies past the image end: two pieces were written before.
        {"read error midway", contiguous(4'096, 10'000), "short read: expected=1808 actual=0"},
        {"chain read error midway", chain({0, 8'192, 1'000'000}, 10'000),
         "short read: expected=1808 actual=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        auto source = image.open();
        const auto written = recover_candidate(source, c.candidate, out / "out.bin");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(display_recovery_error(written.error()), c.error);
        // The folder must also be empty, so no partial file under any name is left, whichever step
        // failed.
        EXPECT_FALSE(std::filesystem::exists(out / "out.bin"));
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
}

#ifndef _WIN32
// remove_created must remove only the file this handle created. That file has been renamed to
// moved.bin and a new file written at out.bin. The call still succeeds and closes the handle, but
// the new out.bin keeps its bytes.
TEST(RemoveCreated, LeavesAFileThatTookTheNameMeanwhile) {
    TempDir dir;
    auto created = platform::File::create_new(dir / "out.bin");
    ASSERT_TRUE(created.has_value());
    std::filesystem::rename(dir / "out.bin", dir / "moved.bin");
    const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
    write_file(dir / "out.bin", other);
    EXPECT_TRUE(created->remove_created(dir / "out.bin").has_value());
    EXPECT_FALSE(created->is_open());
    EXPECT_EQ(read_file(dir / "out.bin"), other);
}
#endif

// The folders recovered files are written into, one of each way a finished file is named: on the
// machine's own file system (on Linux a nameless file, linked), the same without nameless files
// or links (a temporary name, renamed without replacing), exFAT through FUSE (a temporary name,
// renamed onto a claimed name) and NTFS through ntfs-3g (a temporary name, the final one linked
// from the descriptor). Each call gets a new, empty folder.
class Folders {
  public:
    // lack_in marks every path under lacking_'s canonical path as offering neither nameless files
    // nor hard links. The canonical form is used so the pattern matches the paths the hook sees.
    // exfat_ or ntfs_ may come back null, and for_each then skips that kind.
    Folders() {
#ifndef _WIN32
        test::lack_in(std::filesystem::canonical(lacking_.path()).string() + "/*",
                      {.nameless_files = true, .hard_links = true});
        exfat_ = test::FuseFolder::exfat();
        ntfs_ = test::FuseFolder::ntfs();
#endif
    }
#ifndef _WIN32
    // Resets lack_in with an empty pattern and no flags. Copies are deleted because each object
    // owns its folders, its mounts and this setting.
    ~Folders() { test::lack_in("", {}); }
#endif
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    void for_each(const std::function<void(const std::filesystem::path&)>& body) {
        // runs_ keeps growing across calls (run-1, run-2, …), so cases sharing one Folders never
        // reuse a folder. SCOPED_TRACE names the folder kind in any failure.
        const auto fresh = [&](const char* kind, const std::filesystem::path& base) {
            SCOPED_TRACE(kind);
            const std::filesystem::path folder = base / ("run-" + std::to_string(++runs_));
            std::filesystem::create_directory(folder);
            body(folder);
        };
        // The own file system runs first. Outside Windows, the folder without nameless files or
        // links follows, then each FUSE folder that could be made.
        fresh("own file system", own_.path());
#ifndef _WIN32
        fresh("own file system without nameless files or links", lacking_.path());
        if (exfat_) {
            fresh("exFAT through FUSE", exfat_->path());
        }
        if (ntfs_) {
            fresh("NTFS through ntfs-3g", ntfs_->path());
        }
#endif
    }

  private:
    TempDir own_;
#ifndef _WIN32
    TempDir lacking_;
    std::unique_ptr<test::FuseFolder> exfat_, ntfs_;
#endif
    int runs_ = 0;
};

// Names go through path_text so tests compare plain strings. The set ignores listing order.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(platform::path_text(entry.path().filename()));
    }
    return names;
}

bool is_temporary_name(const std::string& name) {
    // regex_match needs the whole name to fit the pattern. The hex part is eight lowercase digits,
    // so "out.bin", or a name with an uppercase digit, does not match.
    static const std::regex pattern(R"(\.kestrel-partial-[0-9a-f]{8}\.tmp)");
    return std::regex_match(name, pattern);
}

platform::Directory open_folder(const std::filesystem::path& path) {
    auto folder = platform::Directory::open(path);
    EXPECT_TRUE(folder.has_value()) << folder.error().text();
    return std::move(folder).value();
}

// Runs `body` for every case in a fresh folder of each kind, held open, with the image open.
template <class Case, std::size_t N, class Body>
void in_each_folder(const Image& image, const Case (&cases)[N], const Body& body) {
    // One Folders serves the whole call, so mounts and the lack_in setting are made once. Each
    // case then runs once per folder kind, with a freshly opened Directory and image source.
    Folders folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folders.for_each([&](const std::filesystem::path& path) {
            platform::Directory folder = open_folder(path);
            auto source = image.open();
            body(c, path, folder, source);
        });
    }
}

TEST(RecoverIntoFolder, TheNameAppearsOnlyWithTheWholeFile) {
    const Image image(40'960);
    struct Case {
        std::string name;
        RecoveryCandidate candidate;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"contiguous", contiguous(1'000, 10'000), image.at(1'000, 10'000)},
        {"chain", chain({20'480, 4'096}, 6'000),
         concat({image.at(20'480, 4'096), image.at(4'096, 1'904)})},
        {"empty file", contiguous(0, 0), {}},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       // Asked before every piece and before naming: the moments a kill could
                       // strike.
                       std::vector<std::set<std::string>> seen;
                       // look never cancels. It only records the folder's names each time it is
                       // called.
                       const auto look = [&] {
                           seen.push_back(entries(path));
                           return false;
                       };
                       const auto written =
                           recover_candidate(source, c.candidate, folder, "out.bin", look);
                       ASSERT_TRUE(written.has_value()) << display_recovery_error(written.error());
                       EXPECT_EQ(*written, c.expected.size());
                       EXPECT_EQ(read_file(path / "out.bin"), c.expected);
                       // After success the folder holds out.bin alone, so no temporary file may
                       // remain.
                       EXPECT_EQ(entries(path), std::set<std::string>{"out.bin"});
                       // At least one look must have happened, even for the empty file, or the
                       // loop below would check nothing.
                       ASSERT_FALSE(seen.empty());
                       for (const auto& names : seen) {
                           for (const std::string& name : names) {
                               EXPECT_TRUE(is_temporary_name(name)) << name;
                           }
                       }
                   });
}

TEST(RecoverIntoFolder, ACopyThatStopsLeavesNothing) {
    const Image image(12'288);
    struct Case {
        std::string name;
        RecoveryCandidate candidate;
        int cancel_at; // 0: never
        std::string error;
    };
    // 10,000 bytes in 4,096-byte pieces: three pieces, then the naming.
    const Case cases[] = {
        {"cancelled before the first piece", contiguous(0, 10'000), 1, "operation cancelled"},
        {"cancelled midway", contiguous(0, 10'000), 2, "operation cancelled"},
        {"cancelled when complete", contiguous(0, 10'000), 4, "operation cancelled"},
        {"empty file cancelled", contiguous(0, 0), 1, "operation cancelled"},
        {"read error midway", contiguous(4'096, 10'000), 0, "short read: expected=1808 actual=0"},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       int calls = 0;
                       // calls counts the checks from 1. cancel_at 1 stops the run before the
                       // first piece, 2 after one piece, and 4 after all three, just before
                       // naming. For the empty file, the first call already comes before naming. A
                       // cancel_at of 0 is never reached.
                       const auto cancel = [&] { return ++calls == c.cancel_at; };
                       const auto written =
                           recover_candidate(source, c.candidate, folder, "out.bin", cancel);
                       ASSERT_FALSE(written.has_value());
                       EXPECT_EQ(display_recovery_error(written.error()), c.error);
                       // Whatever stopped the run, the folder must end empty, with neither a
                       // temporary file nor out.bin.
                       EXPECT_EQ(entries(path), std::set<std::string>{});
                   });
}

#ifndef _WIN32
struct Meddled {
    // The run's result: the bytes written or the error.
    Result<std::uint64_t, RecoveryError> written;
    unsigned acted; // how often the other process acted
};
// The image's first 10,000 bytes recovered as `out.bin` into the folder at `path`, with another
// process armed (arm_write_cut) on the folder's files that match `matching`.
Meddled recover_meddled(ImageFileSource& source, const std::filesystem::path& path,
                        platform::Directory& folder, const std::string& matching, test::CutAt at,
                        std::uint64_t nth, std::uint64_t length,
                        test::Act act = test::Act::SetLength) {
    // The pattern is the folder's canonical path plus `matching`: "*" for any file, "out.bin" for
    // the final name. The other process acts at the nth moment of kind `at`, and SetLength uses
    // `length`.
    test::arm_write_cut(std::filesystem::canonical(path).string() + "/" + matching, at, nth, length,
                        act);
    auto written = recover_candidate(source, contiguous(0, 10'000), folder, "out.bin");
    // Disarmed before returning so the next run starts unarmed. The count it returns tells the
    // test whether the act happened.
    const unsigned acted = test::disarm_write_cut();
    return {std::move(written), acted};
}

void expect_recovered(const Meddled& run, const std::filesystem::path& path, const Image& image) {
    ASSERT_TRUE(run.written.has_value()) << display_recovery_error(run.written.error());
    EXPECT_EQ(read_file(path / "out.bin"), image.at(0, 10'000));
}

void expect_failed(const Meddled& run, const std::string& text) {
    ASSERT_FALSE(run.written.has_value());
    EXPECT_EQ(display_recovery_error(run.written.error()), text);
}

// The error expected whenever the file under the run changed between its pieces or at its naming.
const std::string changed_meanwhile =
    "I/O error: the recovered file was changed by another process while it was written";

// Another process cutting or extending the file under its temporary name as a piece is written:
// the piece goes to the file's end as it stands, and the file, no longer as long as what was
// copied, is never named.
TEST(RecoverIntoFolder, AFileCutOrExtendedWhileItIsWrittenIsNeverNamed) {
    const Image image(12'288);
    struct Case {
        std::string name;
        std::uint64_t nth;    // the piece being written (4,096 bytes each)
        std::uint64_t length; // what the other process leaves just before it lands
    };
    const Case cases[] = {
        {"cut to nothing", 2, 0},
        {"cut short", 3, 100},
        {"extended", 3, 20'000},
        {"set to the length it had", 2, 4'096},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       const Meddled run = recover_meddled(source, path, folder, "*",
                                                           test::CutAt::Write, c.nth, c.length);
                       // The other process must act exactly once in every folder kind.
                       ASSERT_EQ(run.acted, 1U);
                       // (nth - 1) × 4,096 is what the earlier pieces wrote. Only that length
                       // leaves the file as the run expects: 4,096 set before piece 2 succeeds.
                       // Every other case fails, for example 100 set before piece 3, when 8,192
                       // bytes had been written.
                       if (c.length == (c.nth - 1) * 4'096) {
                           expect_recovered(run, path, image);
                           return;
                       }
                       expect_failed(run, changed_meanwhile);
                       // The run removes its own file, so nothing is left.
                       EXPECT_EQ(entries(path), std::set<std::string>{});
                   });
}
#endif

#ifndef _WIN32
// Another process that renames a file of its own over the temporary name, or removes that name
// and writes a new file under it, while the copy is written; that cuts or extends the file as it
// is named; or that does any of these to the name just given: nothing is named, no success is
// reported, and only what the run wrote is removed. A file without a temporary name gives the
// other process nothing to rename over and is named.
TEST(RecoverIntoFolder, AFileReplacedOrChangedAsItIsNamedIsNeverReported) {
    const Image image(12'288);
    struct Case {
        std::string name;
        test::CutAt at;
        std::uint64_t nth; // the piece being written (4,096 bytes each), or the naming call
        test::Act act;
        std::uint64_t length = 0; // what SetLength leaves
    };
    using test::Act;
    using test::CutAt;
    const Case cases[] = {
        {"renamed over as a piece is written", CutAt::Write, 2, Act::RenameOver},
        {"removed and written anew as a piece is written", CutAt::Write, 3, Act::Recreate},
        {"cut as it is named", CutAt::Naming, 1, Act::SetLength, 100},
        {"extended as it is named", CutAt::Naming, 1, Act::SetLength, 20'000},
        {"cut once named", CutAt::Named, 1, Act::SetLength, 0},
        {"renamed over once named", CutAt::Named, 1, Act::RenameOver},
        {"removed and written anew once named", CutAt::Named, 1, Act::Recreate},
    };
    // other_process_bytes are the contents the other process writes. They identify its file among
    // what remains.
    const std::vector<std::uint8_t> other(test::other_process_bytes.begin(),
                                          test::other_process_bytes.end());
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       const Meddled run =
                           recover_meddled(source, path, folder, "*", c.at, c.nth, c.length, c.act);
                       // The hook never fired, so out.bin alone must appear, holding the whole
                       // copy.
                       if (run.acted == 0) {
                           expect_recovered(run, path, image);
                           EXPECT_EQ(entries(path), std::set<std::string>{"out.bin"});
                           return;
                       }
                       expect_failed(run, changed_meanwhile);
                       const std::set<std::string> left = entries(path);
                       // SetLength changes the run's own file, which the run then removes, so
                       // nothing stays.
                       if (c.act == Act::SetLength) {
                           EXPECT_EQ(left, std::set<std::string>{});
                           return;
                       }
                       // The other process's file alone, under the name it put it at.
                       ASSERT_EQ(left.size(), 1U);
                       // The one name left is out.bin when the act came after naming. Otherwise it
                       // is the temporary name the other process took over, and in both cases the
                       // file holds the other process's bytes.
                       const std::string& kept = *left.begin();
                       EXPECT_TRUE(c.at == CutAt::Named ? kept == "out.bin"
                                                        : is_temporary_name(kept))
                           << kept;
                       EXPECT_EQ(read_file(path / kept), other);
                   });
}

// Without links or a rename that never replaces, the name is claimed by an empty file that the
// finished copy is renamed onto: another program that writes into the claim, or puts a file of
// its own there, before the last look keeps it, and the copy is not named. Where no name is
// claimed, nothing of this happens.
TEST(RecoverIntoFolder, AClaimedNameThatAnotherProgramTakesIsKept) {
    const Image image(12'288);
    struct Case {
        std::string name;
        test::Act act;
        std::vector<std::uint8_t> kept;
    };
    const Case cases[] = {
        {"written into", test::Act::SetLength, std::vector<std::uint8_t>(5, 0)},
        {"replaced", test::Act::Recreate,
         std::vector<std::uint8_t>(test::other_process_bytes.begin(),
                                   test::other_process_bytes.end())},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       // Acts when out.bin is created, that is, when the name is claimed.
                       // kept.size() is the length SetLength leaves: 5 bytes, read back as five
                       // zeros.
                       const Meddled run =
                           recover_meddled(source, path, folder, "out.bin", test::CutAt::Created, 1,
                                           c.kept.size(), c.act);
                       // Folders that name by link or by a non-replacing rename claim no name, so
                       // the hook never fires and the copy is named.
                       if (run.acted == 0) {
                           expect_recovered(run, path, image);
                           return;
                       }
                       // The claim is no longer the empty file the run made. The run keeps it as
                       // found and reports the name as taken.
                       expect_failed(run, "destination already exists");
                       EXPECT_EQ(read_file(path / "out.bin"), c.kept);
                       EXPECT_EQ(entries(path), std::set<std::string>{"out.bin"});
                   });
}
#endif

#ifdef _WIN32
// Another program that, just as the finished copy is named, renames a file of its own over the
// temporary name, removes that name and writes a file there, or cuts the file: held from its
// first byte until it has its name, shared for reading only, the copy cannot be touched, and the
// file named is the one written.
TEST(RecoverIntoFolder, TheCopyIsHeldUntilItHasItsName) {
    namespace fs = std::filesystem;
    const Image image(12'288);
    const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
    struct Case {
        std::string name;
        // Whether the other program managed.
        std::function<bool(const fs::path& temporary, const fs::path& own)> act;
    };
    const Case cases[] = {
        {"renamed over",
         [&](const fs::path& temporary, const fs::path& own) {
             write_file(own, other);
             // The other program's file is written first, so own.bin stays behind when the move is
             // refused.
             return MoveFileExW(own.c_str(), temporary.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
         }},
        {"removed and written anew",
         [&](const fs::path& temporary, const fs::path&) {
             // Deleting the held temporary file must fail, and then nothing is written.
             if (DeleteFileW(temporary.c_str()) == 0) {
                 return false;
             }
             write_file(temporary, other);
             return true;
         }},
        {"cut",
         [](const fs::path& temporary, const fs::path&) {
             // Opening for writing fails while the copy is held shared for reading only, even with
             // every share mode asked for, so cut stays closed.
             const platform::File cut(
                 CreateFileW(temporary.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
             return cut.is_open() && SetEndOfFile(cut.native()) != 0;
         }},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const fs::path& path, platform::Directory& folder,
                       ImageFileSource& source) {
                       int acted = 0;
                       bool managed = false;
                       const fs::path own = path / "own.bin";
                       // Runs just before naming. Each temporary name found goes to the case's
                       // act, and managed records whether the act worked.
                       const test::BeforeNaming hook([&] {
                           for (const std::string& name : entries(path)) {
                               if (is_temporary_name(name)) {
                                   ++acted;
                                   managed = c.act(path / name, own);
                               }
                           }
                       });
                       const auto written =
                           recover_candidate(source, contiguous(0, 10'000), folder, "out.bin");
                       // Exactly one temporary file exists at that moment, and the act on it must
                       // fail.
                       EXPECT_EQ(acted, 1);
                       EXPECT_FALSE(managed);
                       ASSERT_TRUE(written.has_value()) << display_recovery_error(written.error());
                       EXPECT_EQ(read_file(path / "out.bin"), image.at(0, 10'000));
                       std::set<std::string> left{"out.bin"};
                       // own.bin exists only in the rename case, where it was written and then
                       // refused.
                       if (fs::exists(own)) {
                           EXPECT_EQ(read_file(own), other);
                           left.insert("own.bin");
                       }
                       EXPECT_EQ(entries(path), left);
                   });
}
#endif

TEST(RecoverIntoFolder, WhatTakesTheNameMeanwhileIsNeverReplaced) {
    const Image image(12'288);
    const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
    struct Case {
        std::string name;
        // Puts something at `at`; false where the file system cannot hold it.
        std::function<bool(const std::filesystem::path& at, const std::filesystem::path& outside)>
            take;
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)>
            check;
    };
    const Case cases[] = {
        {"a file",
         [&](const auto& at, const auto&) {
             write_file(at, kept);
             return true;
         },
         [&](const auto& at, const auto&) { EXPECT_EQ(read_file(at), kept); }},
        {"a folder",
         [](const auto& at, const auto&) { return std::filesystem::create_directory(at); },
         [](const auto& at, const auto&) {
             EXPECT_TRUE(std::filesystem::is_directory(at));
             EXPECT_TRUE(std::filesystem::is_empty(at));
         }},
        {"a link to a file elsewhere",
         [&](const auto& at, const auto& outside) {
             write_file(outside, kept);
             std::error_code ec;
             std::filesystem::create_symlink(outside, at, ec);
             return !ec;
         },
         [&](const auto& at, const auto& outside) {
             EXPECT_EQ(std::filesystem::read_symlink(at), outside);
             EXPECT_EQ(read_file(outside), kept);
         }},
        {"a link to nothing",
         [](const auto& at, const auto& outside) {
             std::error_code ec;
             std::filesystem::create_symlink(outside, at, ec);
             return !ec;
         },
         [](const auto& at, const auto& outside) {
             EXPECT_EQ(std::filesystem::read_symlink(at), outside);
             EXPECT_FALSE(std::filesystem::exists(outside));
         }},
    };
    in_each_folder(
        image, cases,
        [&](const Case& c, const std::filesystem::path& path, platform::Directory& folder,
            ImageFileSource& source) {
            TempDir elsewhere;
            const std::filesystem::path at = path / "out.bin";
            // outside lives in another TempDir so a link's target never shows in the folder
            // listing.
            const std::filesystem::path outside = elsewhere / "outside.bin";
            bool taken = true;
            int calls = 0;
            // On the second call, after the first piece, something takes out.bin. taken becomes
            // false only where the file system cannot make the link, and the run's checks are then
            // skipped.
            const auto take_midway = [&] {
                if (++calls == 2) {
                    taken = c.take(at, outside);
                }
                return false;
            };
            const auto written =
                recover_candidate(source, contiguous(0, 10'000), folder, "out.bin", take_midway);
            if (!taken) {
                return; // no links here
            }
            // The run must refuse rather than replace what sits at out.bin, or follow it, or write
            // through it.
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(display_recovery_error(written.error()), "destination already exists");
            c.check(at, outside);
            // Only out.bin remains, so the run's temporary file has been removed.
            EXPECT_EQ(entries(path), std::set<std::string>{"out.bin"});
        });
}

// Named by the naming rule when complete: every name that something holds by then (before the
// copy or during it, a link to nothing included) is passed over and kept as it was.
TEST(RecoverIntoFolder, TheFinishedCopyTakesTheFirstNameStillFree) {
    const Image image(12'288);
    const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
    struct Case {
        std::string name;
        std::vector<std::string> before, during; // files; a name ending in '>' is a dangling link
        std::string expected;
    };
    const Case cases[] = {
        {"nothing there", {}, {}, "FILE.BIN"},
        {"taken before", {"FILE.BIN"}, {}, "FILE-recovered-1.BIN"},
        {"taken during the copy", {}, {"FILE.BIN", "FILE-recovered-1.BIN"},
         "FILE-recovered-2.BIN"},
        {"a link to nothing", {"FILE.BIN>"}, {"FILE-recovered-1.BIN"}, "FILE-recovered-2.BIN"},
    };
    in_each_folder(image, cases,
                   [&](const Case& c, const std::filesystem::path& path,
                       platform::Directory& folder, ImageFileSource& source) {
                       bool links = true;
                       // Plain names get the four bytes of `kept`. A trailing '>' is dropped and a
                       // link to the missing "nowhere" made instead, and links records whether the
                       // file system allowed it.
                       const auto put = [&](const std::vector<std::string>& names) {
                           for (std::string name : names) {
                               if (name.ends_with('>')) {
                                   name.pop_back();
                                   std::error_code ec;
                                   std::filesystem::create_symlink(path / "nowhere", path / name,
                                                                   ec);
                                   links = links && !ec;
                               } else {
                                   write_file(path / name, kept);
                               }
                           }
                       };
                       put(c.before);
                       int calls = 0;
                       // The second call comes after the first piece, so the `during` names appear
                       // while the copy is written but before it is named.
                       const auto midway = [&] {
                           if (++calls == 2) {
                               put(c.during);
                           }
                           return false;
                       };
                       // The run picks the name itself when the copy is complete. The outer Result
                       // carries errors, and the inner value, which must be present here, carries
                       // the name and the byte count.
                       const auto recovered =
                           recover_candidate_named(source, contiguous(0, 10'000), folder, midway);
                       if (!links) {
                           return; // no links here
                       }
                       ASSERT_TRUE(recovered.has_value())
                           << display_recovery_error(recovered.error());
                       ASSERT_TRUE(recovered->has_value());
                       // Example: FILE.BIN taken before and FILE-recovered-1.BIN taken during the
                       // copy leave FILE-recovered-2.BIN. A dangling link at FILE.BIN counts as
                       // taken, although std::filesystem::exists reports false for it.
                       EXPECT_EQ(platform::path_text((*recovered)->name), c.expected);
                       EXPECT_EQ((*recovered)->bytes_written, 10'000u);
                       EXPECT_EQ(read_file(path / c.expected), image.at(0, 10'000));
                       std::set<std::string> names{c.expected};
                       // Each name placed must still be there as placed, a link or a file with its
                       // four bytes. The listing must be exactly those names plus the recovered
                       // one.
                       for (const auto* list : {&c.before, &c.during}) {
                           for (std::string name : *list) {
                               if (name.ends_with('>')) {
                                   name.pop_back();
                                   EXPECT_TRUE(std::filesystem::is_symlink(path / name));
                               } else {
                                   EXPECT_EQ(read_file(path / name), kept) << name;
                               }
                               names.insert(name);
                           }
                       }
                       EXPECT_EQ(entries(path), names);
                   });
}

TEST(RecoverIntoFolder, TheHeldFolderCannotBeSwappedUnderTheRun) {
    const Image image(8'192);
    TempDir dir;
    TempDir elsewhere;
    std::filesystem::create_directory(dir / "out");
    // The folder is opened before it is moved, so the handle holds the directory itself, not its
    // path.
    platform::Directory folder = open_folder(dir / "out");
    std::error_code moved;
    // The error_code overload lets the test check the rename's outcome rather than catch an
    // exception.
    std::filesystem::rename(dir / "out", dir / "moved", moved);
#ifdef _WIN32
    // Held without delete sharing, the folder keeps its path for the whole run.
    EXPECT_TRUE(moved);
#else
    // The folder moves, and a link to another takes its path: files still land in the held one.
    ASSERT_FALSE(moved) << moved.message();
    // dir/out now leads to elsewhere, so any write that resolved the path again would land there.
    std::filesystem::create_directory_symlink(elsewhere.path(), dir / "out");
    auto source = image.open();
    ASSERT_TRUE(recover_candidate(source, contiguous(0, 100), folder, "f.bin").has_value());
    EXPECT_EQ(read_file(dir / "moved" / "f.bin"), image.at(0, 100));
    // elsewhere stays empty, and the held Directory lists the file.
    EXPECT_EQ(entries(elsewhere.path()), std::set<std::string>{});
    EXPECT_TRUE(folder.has_entry("f.bin"));
#endif
}

TEST(RecoverCandidate, UncreatableOutputIsAnIoError) {
    const Image image(4'096);
    auto source = image.open();
    // The parent "missing" does not exist, so the output cannot be created. The error must be an
    // I/O error of kind NotFound, not a structure or read error.
    const auto written =
        recover_candidate(source, contiguous(0, 10), image.dir / "missing" / "out.bin");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), RecoveryError::Kind::Io);
    EXPECT_EQ(written.error().io_error().kind, IoErrorKind::NotFound);
}

TEST(ReadCandidatePreview, ReturnsTheFirstBytes) {
    const Image image(16'384);
    struct Case {
        std::string name;
        RecoveryCandidate candidate;
        std::uint64_t max;
        std::vector<std::uint8_t> expected;
    };
    auto metadata_only_empty = contiguous(0, 0);
    // Size 0 makes the preview empty, and it is returned without the metadata-only refusal.
    metadata_only_empty.recoverability = Recoverability::MetadataOnly;
    // The preview is the smaller of size and max: 10 of a 10-byte file under 65,536, and 3 under a
    // maximum of 3. The chain case takes 4,096 bytes from 12,288, then 1,904 from 0.
    const Case cases[] = {
        {"small file, large maximum", contiguous(50, 10), 65'536, image.at(50, 10)},
        {"maximum below size", contiguous(50, 10), 3, image.at(50, 3)},
        {"contiguous over clusters", contiguous(100, 9'000), 9'000, image.at(100, 9'000)},
        {"chain", chain({12'288, 0}, 8'000), 6'000,
         concat({image.at(12'288, 4'096), image.at(0, 1'904)})},
        {"empty file", contiguous(0, 0), 100, {}},
        // No checks at all for an empty preview.
        {"zero maximum of a bad candidate", contiguous(0, 10, 0), 0, {}},
        {"empty metadata-only", metadata_only_empty, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = image.open();
        const auto bytes = read_candidate_preview(source, c.candidate, c.max);
        ASSERT_TRUE(bytes.has_value()) << display_recovery_error(bytes.error());
        EXPECT_EQ(*bytes, c.expected);
    }
}

TEST(ReadCandidatePreview, RefusesWhatCannotBeRead) {
    const Image image(8'192);
    auto metadata_only = contiguous(0, 10);
    metadata_only.recoverability = Recoverability::MetadataOnly;
    // The causes: metadata only; a zero cluster size; a 5,000-byte preview from a chain of one
    // 4,096-byte cluster; and 500 bytes asked for at 8,000, when only 192 lie before the
    // 8,192-byte end.
    const std::pair<RecoveryCandidate, std::string> cases[] = {
        {metadata_only, "unsupported: candidate has metadata only and cannot be previewed"},
        {contiguous(0, 10, 0), "invalid structure: candidate cluster size is zero"},
        {chain({0}, 5'000),
         "invalid structure: candidate cluster chain ended before preview length"},
        {contiguous(8'000, 500), "short read: expected=500 actual=192"},
    };
    for (const auto& [candidate, text] : cases) {
        auto source = image.open();
        // A maximum of 65,536 exceeds every size here, so each preview asks for the whole
        // candidate.
        const auto bytes = read_candidate_preview(source, candidate, 65'536);
        ASSERT_FALSE(bytes.has_value()) << text;
        EXPECT_EQ(display_recovery_error(bytes.error()), text);
    }
}

} // namespace
} // namespace kestrel::core
