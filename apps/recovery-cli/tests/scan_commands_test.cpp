/*
 * Tests the layer between the command line and recovery: output-path checks, candidate selection,
 * single recovery, batch recovery with its JSON summary, and the refusals the full program makes
 * before it scans. Fixture writes an 8 KiB image and wraps hand-made candidates in a ScannedImage,
 * so recovery runs on known offsets without a real file-system scan. Each recovery test builds a
 * fresh ScannedImage and then compares printed text, the outcome's error, and the bytes of files
 * written against slices of the image. The ScanImage test instead goes through run_with, the whole
 * program, and checks its exit code and its two streams.
 */
#include "scan_commands.hpp"
#include "cli_run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "kestrel/core/platform/file.hpp"
#include "support/temp_dir.hpp"

namespace kestrel::cli {
namespace {

using core::FileSystemKind;
using core::RecoveryCandidate;
using core::Recoverability;
using core::platform::path_text;
using test::read_file;
using test::TempDir;
using test::write_file;

// A small image with hand-made candidates, standing in for a scan.
struct Fixture {
    TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(8'192);

    // The pattern repeats every 253 bytes, not on a power-of-two boundary, so a slice taken from
    // the wrong offset generally differs from the expected one.
    Fixture() {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i % 253);
        }
        write_file(image, bytes);
    }

    // Opens the image file as a source with a 512-byte sector identity and puts every candidate
    // into a single FAT32 scan. The candidates' offsets and sizes are used as given, so a
    // candidate may point past the image's end.
    ScannedImage scanned(std::vector<RecoveryCandidate> candidates) const {
        auto source = core::open_image_source(
            image, core::file_backed_identity(path_text(image), bytes.size(), 512));
        EXPECT_TRUE(source.has_value());
        core::FileSystemScan scan;
        scan.kind = FileSystemKind::Fat32;
        scan.candidates = std::move(candidates);
        return ScannedImage{std::move(source).value(), path_text(image), bytes.size(), {}, {scan}};
    }
    // Copies bytes [offset, offset + length) of the image; the caller keeps the range within its
    // 8,192 bytes.
    std::vector<std::uint8_t> at(std::size_t offset, std::size_t length) const {
        return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
};

// Recoverability is left at its default, which the tests below treat as recoverable, and
// cluster_size is fixed at 512.
RecoveryCandidate candidate(std::string id, std::string name, std::uint64_t offset,
                            std::uint64_t size) {
    RecoveryCandidate c;
    c.id = std::move(id);
    c.file_system = FileSystemKind::Fat32;
    c.name = std::move(name);
    c.data_offset = offset;
    c.size = size;
    c.cluster_size = 512;
    return c;
}

// Points at offset 0 with size 10, but the MetadataOnly mark makes recovery refuse it with an
// "unsupported" error before reading any bytes.
RecoveryCandidate metadata_only(std::string id, std::string name) {
    RecoveryCandidate c = candidate(std::move(id), std::move(name), 0, 10);
    c.recoverability = Recoverability::MetadataOnly;
    return c;
}

struct Printed {
    Outcome outcome;
    std::string out;
};

// The folder is created before canonical_path is called, and the canonical form is what
// recover_all_scanned receives, so summaries print the resolved folder. Nothing may appear on the
// error stream: failures go into the Outcome or into the printed summary.
Printed recover_all(ScannedImage& scanned, const std::filesystem::path& image,
                    const std::filesystem::path& folder,
                    std::optional<std::string> prefix = std::nullopt) {
    std::ostringstream out, err;
    std::filesystem::create_directories(folder);
    const auto canonical = core::platform::canonical_path(folder);
    EXPECT_TRUE(canonical.has_value());
    command::RecoverAll cmd{image, 512, folder, std::move(prefix)};
    Outcome outcome = recover_all_scanned(scanned, cmd, *canonical, {out, err});
    EXPECT_EQ(err.str(), "");
    return {std::move(outcome), out.str()};
}

// Parent components are resolved, so sub/../card.img and ./card.img count as the image itself. An
// existing file is accepted here; it is refused later, when recovering (see the Recover test).
TEST(CheckOutputPath, RefusesTheImageThroughAnyPath) {
    Fixture f;
    std::filesystem::create_directories(f.dir / "sub");
    write_file(f.dir / "taken.bin", {});
    struct Case {
        std::filesystem::path output;
        std::string error; // empty: accepted
    };
    std::vector<Case> cases = {
        {f.image, "source and output paths must be different"},
        {f.dir / "sub" / ".." / "card.img", "source and output paths must be different"},
        {f.dir / "." / "card.img", "source and output paths must be different"},
        {f.dir / "sub" / "card.img", ""},
        {f.dir / "taken.bin", ""}, // existing outputs are recover_candidate's concern
        {f.dir / "sub" / "..", "output must include a file name"},
        {"/", "output must include a file name"},
    };
    // A folder, existing or only spelled as one, is refused before anything is created.
    for (const auto& folder :
         {f.dir / "sub", f.dir / "sub" / "", f.dir / "sub" / ".", f.dir / "new" / ""}) {
        // A trailing separator or "." marks a folder even when it does not exist, as with new/.
        cases.push_back({folder, "output is a folder, not a file: " + path_text(folder)});
    }
#ifndef _WIN32
    // A missing parent folder surfaces the OS error, because resolving the parent fails.
    cases.push_back({f.dir / "missing" / "x.bin", "No such file or directory (os error 2)"});
    // A symlinked parent is followed, so alias/card.img reaches the image.
    std::filesystem::create_directory_symlink(f.dir.path(), f.dir / "alias");
    cases.push_back({f.dir / "alias" / "card.img", "source and output paths must be different"});
    // The output's own last component is taken as typed, not resolved.
    std::filesystem::create_symlink(f.image, f.dir / "link.img");
    cases.push_back({f.dir / "link.img", ""});
    // The last component is not resolved, yet a symlink to a folder is still refused as a folder,
    // so the folder test follows the link.
    std::filesystem::create_directory_symlink(f.dir / "sub", f.dir / "sub-link");
    cases.push_back(
        {f.dir / "sub-link", "output is a folder, not a file: " + path_text(f.dir / "sub-link")});
#endif
    for (const auto& c : cases) {
        const Outcome outcome = check_output_path(f.image, c.output);
        EXPECT_EQ(outcome ? std::string() : outcome.error(), c.error) << c.output;
    }
#ifndef _WIN32
    // The source path is resolved too, so a missing image gives the same OS error whatever the
    // output is.
    EXPECT_EQ(check_output_path(f.dir / "gone.img", f.dir / "x").error(),
              "No such file or directory (os error 2)");
#endif
}

// select_candidates walks the scans in order and keeps candidates in that order; nullopt and ""
// both select everything.
TEST(SelectCandidates, PrefixMatchesTheLowerCasedName) {
    core::FileSystemScan first, second;
    first.candidates = {candidate("a", "DSC0001.JPG", 0, 1), candidate("b", "notes.txt", 0, 1)};
    second.candidates = {candidate("c", "dsc0002.jpg", 0, 1),
                         candidate("d", "\xC3\x84RGER.txt", 0, 1)};
    const std::vector scans{first, second};
    const auto ids = [&](std::optional<std::string> prefix) {
        std::vector<std::string> out;
        for (const auto& c : select_candidates(scans, prefix)) {
            out.push_back(c.id);
        }
        return out;
    };
    EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids(""), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids("dsc"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ids("\xC3\xA4r"), (std::vector<std::string>{"d"}));
    EXPECT_EQ(ids("DSC"), (std::vector<std::string>{})); // the prefix arrives lower-cased
    // find_candidate matches ids exactly and case-sensitively, and returns nullptr when none
    // matches.
    EXPECT_EQ(find_candidate(scans, "c")->name, "dsc0002.jpg");
    EXPECT_EQ(find_candidate(scans, "C"), nullptr);
}

// The checks run in a fixed order: candidate lookup, then output path, then an existing
// destination, then recoverability. A failed check prints nothing on the output stream.
TEST(Recover, ChecksInOrderAndPrintsResultLines) {
    Fixture f;
    const std::vector<std::uint8_t> keep{'k', 'e', 'e', 'p'};
    write_file(f.dir / "taken.bin", keep);
    struct Case {
        std::string id;
        std::filesystem::path output;
        std::string error;
    };
    const Case cases[] = {
        // The missing candidate is reported before the unusable output.
        {"fat32:0:9", f.image, "candidate not found: fat32:0:9"},
        {"fat32:0:1", f.image, "source and output paths must be different"},
        {"fat32:0:1", f.dir / "taken.bin", "destination already exists"},
        {"fat32:0:2", f.dir / "meta.bin",
         "unsupported: candidate has metadata only and cannot be recovered"},
    };
    for (const auto& c : cases) {
        // A fresh ScannedImage is built for each case, since recover_scanned takes it by non-const
        // reference.
        ScannedImage scanned =
            f.scanned({candidate("fat32:0:1", "A.JPG", 1'000, 1'500), metadata_only("fat32:0:2", "M")});
        std::ostringstream out, err;
        const Outcome outcome = recover_scanned(scanned, {f.image, 512, c.id, c.output}, {out, err});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(out.str(), "");
    }
    // No failed case touched the existing file or the image.
    EXPECT_EQ(read_file(f.dir / "taken.bin"), keep);
    EXPECT_EQ(read_file(f.image), f.bytes);

    ScannedImage scanned = f.scanned({candidate("fat32:0:1", "A.JPG", 1'000, 1'500)});
    std::ostringstream out, err;
    const auto output = f.dir / "out.jpg";
    // On success four KEY=VALUE lines are printed; BYTES_WRITTEN=1500 is the candidate's size,
    // read from image offset 1,000.
    ASSERT_TRUE(recover_scanned(scanned, {f.image, 512, "fat32:0:1", output}, {out, err}));
    EXPECT_EQ(out.str(), "RESULT=KESTREL_RECOVERY_OK\nCANDIDATE_ID=fat32:0:1\nOUTPUT=" +
                             path_text(output) + "\nBYTES_WRITTEN=1500\n");
    EXPECT_EQ(read_file(output), f.at(1'000, 1'500));
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A path as it appears inside a JSON string.
std::string json_text(const std::filesystem::path& path) {
    // dump() adds surrounding quotes and escapes; stripping the first and last character leaves
    // text that can be pasted into a JSON template.
    const std::string quoted = nlohmann::json(path_text(path)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

TEST(RecoverAll, SummaryDocumentAndFailures) {
    struct Case {
        std::string name;
        std::vector<RecoveryCandidate> candidates;
        std::optional<std::string> prefix;
        std::string document; // {dir} stands for the canonical folder, {image} for the image
        std::string error;    // empty: success
    };
    // Case one: a second PHOTO.JPG gets the "-recovered-1" suffix before the extension; a size-0
    // candidate is still written; the failed metadata-only item reserves no name and has a null
    // output; the quote in the last name becomes "_" in the file name. Case two: the summary keeps
    // the prefix as typed, but "DSC" still selects dsc0001.jpg, so the batch matches the prefix
    // lower-cased. Case three: 8,000 + 500 passes the image's end, leaving 8,192 − 8,000 = 192
    // bytes, hence the short read. With failures the summary is still printed, and the Outcome
    // carries the count.
    const Case cases[] = {
        {"collisions, escapes and one failure",
         {candidate("fat32:0:1", "PHOTO.JPG", 0, 100), candidate("fat32:0:2", "PHOTO.JPG", 100, 0),
          metadata_only("fat32:0:3\t", "PHOTO.JPG"), // texts are escaped, ids too
          candidate("fat32:0:4", "\xEC\x82\xAC\".txt", 512, 3)},
         std::nullopt,
         R"({
  "image": "{image}",
  "output_directory": "{dir}",
  "name_prefix": null,
  "selected_count": 4,
  "recovered_count": 3,
  "failed_count": 1,
  "items": [
    {
      "candidate_id": "fat32:0:1",
      "candidate_name": "PHOTO.JPG",
      "output": "{dir}/PHOTO.JPG",
      "bytes_written": 100,
      "error": null
    },
    {
      "candidate_id": "fat32:0:2",
      "candidate_name": "PHOTO.JPG",
      "output": "{dir}/PHOTO-recovered-1.JPG",
      "bytes_written": 0,
      "error": null
    },
    {
      "candidate_id": "fat32:0:3\t",
      "candidate_name": "PHOTO.JPG",
      "output": null,
      "bytes_written": 0,
      "error": "unsupported: candidate has metadata only and cannot be recovered"
    },
    {
      "candidate_id": "fat32:0:4",
      "candidate_name": "사\".txt",
      "output": "{dir}/사_.txt",
      "bytes_written": 3,
      "error": null
    }
  ]
}
)",
         "batch recovery completed with 1 failures"},
        {"prefix kept as typed",
         {candidate("fat32:0:1", "dsc0001.jpg", 0, 1), candidate("fat32:0:2", "IMG.JPG", 0, 1)},
         "DSC",
         R"({
  "image": "{image}",
  "output_directory": "{dir}",
  "name_prefix": "DSC",
  "selected_count": 1,
  "recovered_count": 1,
  "failed_count": 0,
  "items": [
    {
      "candidate_id": "fat32:0:1",
      "candidate_name": "dsc0001.jpg",
      "output": "{dir}/dsc0001.jpg",
      "bytes_written": 1,
      "error": null
    }
  ]
}
)",
         ""},
        {"every candidate fails",
         {metadata_only("exfat:0:64", "a"), candidate("fat32:0:2", "b", 8'000, 500)},
         "",
         R"({
  "image": "{image}",
  "output_directory": "{dir}",
  "name_prefix": "",
  "selected_count": 2,
  "recovered_count": 0,
  "failed_count": 2,
  "items": [
    {
      "candidate_id": "exfat:0:64",
      "candidate_name": "a",
      "output": null,
      "bytes_written": 0,
      "error": "unsupported: candidate has metadata only and cannot be recovered"
    },
    {
      "candidate_id": "fat32:0:2",
      "candidate_name": "b",
      "output": null,
      "bytes_written": 0,
      "error": "short read: expected=500 actual=192"
    }
  ]
}
)",
         "batch recovery completed with 2 failures"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScannedImage scanned = f.scanned(c.candidates);
        const auto folder = f.dir / "out";
        const Printed p = recover_all(scanned, f.image, folder, c.prefix);
        const auto dir = *core::platform::canonical_path(folder);
        // "{dir}/" is replaced first, with the folder plus the platform's separator. Replacing
        // "{dir}" first would leave a literal "/" behind on platforms with another separator.
        std::string expected = replace_all(c.document, "{dir}/", json_text(dir / ""));
        expected = replace_all(expected, "{dir}", json_text(dir));
        EXPECT_EQ(p.out, replace_all(expected, "{image}", json_text(f.image)));
        EXPECT_EQ(p.outcome ? std::string() : p.outcome.error(), c.error);
    }
}

// The second run into the same folder finds both names taken and adds "-recovered-1". A name of
// only spaces falls back to recovered-file.bin, and that fallback name gets the same suffix on the
// second run.
TEST(RecoverAll, SecondRunUsesCounterNamesAndBytesMatch) {
    Fixture f;
    const auto folder = f.dir / "out";
    for (int run = 0; run < 2; ++run) {
        ScannedImage scanned = f.scanned({candidate("fat32:0:1", "A.JPG", 700, 1'300),
                                          candidate("fat32:0:2", "   ", 10, 20)});
        ASSERT_TRUE(recover_all(scanned, f.image, folder).outcome);
    }
    EXPECT_EQ(read_file(folder / "A.JPG"), f.at(700, 1'300));
    EXPECT_EQ(read_file(folder / "A-recovered-1.JPG"), f.at(700, 1'300));
    EXPECT_EQ(read_file(folder / "recovered-file.bin"), f.at(10, 20));
    EXPECT_EQ(read_file(folder / "recovered-file-recovered-1.bin"), f.at(10, 20));
    EXPECT_EQ(read_file(f.image), f.bytes);
}

// When the filter selects nothing, it is an error and no summary document is printed at all.
TEST(RecoverAll, NothingSelectedPrintsNothing) {
    Fixture f;
    ScannedImage scanned = f.scanned({candidate("fat32:0:1", "A.JPG", 0, 1)});
    const Printed p = recover_all(scanned, f.image, f.dir / "out", "b");
    ASSERT_FALSE(p.outcome);
    EXPECT_EQ(p.outcome.error(), "no recovery candidates matched the requested filter");
    EXPECT_EQ(p.out, "");
}

TEST(RecoverAll, OutputIntoTheImageFolderUnderTheImageNameIsCountedAway) {
    // The image's own name is taken, so the batch never picks it.
    Fixture f;
    // The output folder is the image's own folder and the candidate shares the image's name, so
    // the counter suffix is needed at once.
    ScannedImage scanned = f.scanned({candidate("fat32:0:1", "card.img", 0, 10)});
    const Printed p = recover_all(scanned, f.image, f.dir.path());
    ASSERT_TRUE(p.outcome);
    EXPECT_EQ(read_file(f.dir / "card-recovered-1.img"), f.at(0, 10));
    EXPECT_EQ(read_file(f.image), f.bytes);
}

// Each case runs the full program. The sector size is checked first: 256 is below 512, 1000 is not
// a power of two, and 0 fails too. A valid 4096 then reaches the empty image and its zero
// capacity.
TEST(ScanImage, RefusesBeforeScanning) {
    TempDir dir;
    write_file(dir / "empty.img", {});
    write_file(dir / "file", {1});
    const std::string missing = path_text(dir / "missing.img");
    const std::string empty = path_text(dir / "empty.img");
    const std::string sector_error = "--sector-size must be a power of two and at least 512";
    std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"scan", "--image", empty, "--sector-size", "256"}, sector_error},
        {{"scan", "--image", empty, "--sector-size", "1000"}, sector_error},
        {{"recover", "--image", empty, "--id", "x", "--output", "o", "--sector-size", "0"},
         sector_error},
        {{"scan", "--image", empty, "--sector-size", "4096"},
         "device capacity must be greater than zero"},
        {{"recover-all", "--image", empty, "--output-directory", path_text(dir / "made" / "here")},
         "device capacity must be greater than zero"},
    };
    // Only image files are scanned: a folder (or a drive) is named as such, not misread.
    cases.push_back({{"scan", "--image", path_text(dir.path())},
                     "not an image file: " + path_text(dir.path()) +
                         " (only image files are scanned; the image command makes one from a "
                         "drive)"});
#ifndef _WIN32
    // /dev/null exists but is a device, not a regular file, so it is refused as a non-image.
    cases.push_back({{"recover", "--image", "/dev/null", "--id", "x", "--output", "o"},
                     "not an image file: /dev/null (only image files are scanned; the image "
                     "command makes one from a drive)"});
    cases.push_back({{"scan", "--image", missing},
                     "cannot inspect image " + missing + ": No such file or directory (os error 2)"});
    // The parent "file" is a regular file, so creating a folder under it fails with the OS's "Not
    // a directory".
    cases.push_back(
        {{"recover-all", "--image", empty, "--output-directory", path_text(dir / "file" / "sub")},
         "cannot create output directory " + path_text(dir / "file" / "sub") +
             ": Not a directory (os error 20)"});
#endif
    // Every refusal exits with 2, prints nothing on standard output, and writes exactly one
    // KESTREL_ERROR line on standard error.
    for (const auto& [args, error] : cases) {
        const Ran r = run_with(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "KESTREL_ERROR=" + error + "\n");
    }
    // The folder is made before the image is looked at, and stays.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "made" / "here"));
}

} // namespace
} // namespace kestrel::cli
