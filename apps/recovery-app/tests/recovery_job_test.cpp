/*
 * These tests run the recovery job over a small synthetic disk image and over images built by real
 * file-system tools. They check that output names never replace existing files and that failures
 * are recorded while the run goes on. They also check that each written file is read back and
 * digested, and that a report is written beside the outputs. A fixed clock makes the report file
 * names predictable. `verify_output` and `hex_text` are also tested directly, with one case per
 * read-back outcome.
 */
#include "jobs/recovery_job.hpp"
#include "jobs/scan_job.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "report.hpp"
#include "support/fs_images.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace kestrel::app {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Returns 1,765,000,000 seconds since the epoch. The report names in the tests end in that number,
// as in `…-1765000000.html`.
const auto fixed_clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000));
};

// Reads a whole file in binary mode into a string. A file that cannot be opened gives an empty
// string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Digests the file's bytes through `file_text`, so it gives the digest of the empty string for a
// file that cannot be read.
std::string sha256_of(const std::filesystem::path& path) {
    return core::platform::sha256_hex(file_text(path));
}

// A small image whose bytes all differ from their neighbours, and candidates that sit in it.
struct Image {
    TempDir dir;
    std::filesystem::path path = dir / "card.img";
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64 * 1024);

    // Fills 64 KiB with `(i * 7 + i / 251) & 0xFF`. For example, i = 1 gives 7, and i = 251 gives
    // (1757 + 1) & 0xFF = 222. The `i / 251` term shifts the pattern so it does not repeat every
    // 256 bytes, which makes a copy taken from a wrong offset unlikely to match.
    Image() {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
        }
        write_file(path, bytes);
    }
    // Returns the image bytes in `[offset, offset + length)`. The caller must keep that range
    // inside the 64 KiB.
    std::vector<std::uint8_t> at(std::size_t offset, std::size_t length) const {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        return {begin, begin + static_cast<std::ptrdiff_t>(length)};
    }
};

// Makes a FAT32 candidate whose id ends in its offset, so offset 1024 gives `fat32:0:1024`. Its
// data lies in one run at `data_offset` with 512-byte clusters, and it has medium confidence with
// score 61 and two notes.
core::RecoveryCandidate contiguous(std::string name, std::uint64_t offset = 4096,
                                   std::uint64_t size = 1000) {
    core::RecoveryCandidate c;
    c.id = "fat32:0:" + std::to_string(offset);
    c.name = std::move(name);
    c.file_system = core::FileSystemKind::Fat32;
    c.data_offset = offset;
    c.size = size;
    c.cluster_size = 512;
    c.recoverability = core::Recoverability::ContiguousLikely;
    c.detected_kind = core::DetectedKind::Jpeg;
    c.confidence = core::Confidence::Medium;
    c.confidence_score = 61;
    c.validation_notes = {"JPEG 시그니처", "확장자 일치"};
    return c;
}

// Writes the text `kept` into each named file, so a test can later check that no existing file was
// overwritten.
void create_files(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::ofstream(folder / core::platform::path_from_text(name)) << "kept";
    }
}

struct NamingCase {
    std::string label;
    std::vector<std::string> names;    // candidates of one run
    std::vector<std::string> existing; // in the folder before the run
    // `outputs` runs parallel to `names`. An empty entry marks a candidate expected among the
    // failures rather than the files.
    std::vector<std::string> outputs;  // the file each candidate gets; "" for a failure
};

// The cases show how names are built. Each reserved character becomes `_`. An empty or blank name
// becomes `recovered-file.bin`, and `..` has its dots stripped the same way. A clash gets
// `-recovered-N` before the last dot, with N counting from 1 and skipping taken names. Windows
// device names count as taken.
TEST(RecoveryJobNaming, NamesNeverReplaceAnything) {
    std::vector<std::string> full = {"full.bin"};
    // Takes `full.bin` and every counter name from 1 to 9,999, so no free name is left for that
    // candidate.
    for (int n = 1; n <= 9999; ++n) {
        full.push_back("full-recovered-" + std::to_string(n) + ".bin");
    }
    const NamingCase cases[] = {
        {"reserved characters", {"a:b?.txt", "a:b?.txt"}, {}, {"a_b_.txt", "a_b_-recovered-1.txt"}},
        {"every reserved character", {"\"*/:<>?\\|.x"}, {}, {"_________.x"}},
        {"empty and blank",
         {"", "   ", "\u3000\t"},
         {},
         {"recovered-file.bin", "recovered-file-recovered-1.bin",
          "recovered-file-recovered-2.bin"}},
        {"blanks kept around a name", {" padded.txt "}, {}, {" padded.txt "}},
        {"last dot splits", {"archive.tar.gz"}, {"archive.tar.gz"}, {"archive.tar-recovered-1.gz"}},
        {"no extension", {"README"}, {"README"}, {"README-recovered-1"}},
        {"leading dot only", {".profile"}, {".profile"}, {".profile-recovered-1"}},
        {"trailing dot", {"draft."}, {"draft."}, {"draft-recovered-1"}},
        {"dots only", {".."}, {}, {"recovered-file-recovered-1"}},
        {"Korean", {"사진 1.jpg"}, {"사진 1.jpg"}, {"사진 1-recovered-1.jpg"}},
        {"Windows device names count as taken",
         {"CON.txt", "nul"},
         {},
         {"CON-recovered-1.txt", "nul-recovered-1"}},
        {"counter skips taken names",
         {"x.jpg"},
         {"x.jpg", "x-recovered-1.jpg"},
         {"x-recovered-2.jpg"}},
        {"all 9,999 counter names taken, the job goes on",
         {"full.bin", "next.bin"},
         full,
         {"", "next.bin"}},
    };
    const Image image;
    for (const NamingCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir folder;
        create_files(folder.path(), c.existing);
        std::vector<core::RecoveryCandidate> candidates;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            // Each candidate reads a different slice: the offset is 512 × (i + 1) and the size is
            // 700 + i. A file written from the wrong candidate would therefore fail the content
            // check.
            candidates.push_back(contiguous(c.names[i], 512 * (i + 1), 700 + i));
        }
        const RecoveryRun run =
            run_recovery_job(image.path, candidates, folder.path(), fixed_clock);

        // Files and failures are separate lists, each in candidate order. Two cursors walk them in
        // step with the cases.
        std::size_t file = 0;
        std::size_t failure = 0;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            if (c.outputs[i].empty()) {
                ASSERT_LT(failure, run.failures.size());
                EXPECT_EQ(run.failures[failure].candidate_name, c.names[i]);
                EXPECT_EQ(run.failures[failure].error,
                          "기존 파일을 덮어쓰지 않는 출력 파일명을 만들 수 없습니다.");
                ++failure;
                continue;
            }
            ASSERT_LT(file, run.files.size());
            const RecoveredFile& out = run.files[file++];
            EXPECT_EQ(out.candidate_name, c.names[i]);
            EXPECT_EQ(out.output_path,
                      folder.path() / core::platform::path_from_text(c.outputs[i]));
            // The output must hold exactly the image slice the candidate named.
            EXPECT_EQ(read_file(out.output_path), image.at(512 * (i + 1), 700 + i));
            EXPECT_EQ(out.verification_error, std::nullopt);
        }
        EXPECT_EQ(file, run.files.size());
        EXPECT_EQ(failure, run.failures.size());
        for (const auto& name : c.existing) {
            EXPECT_EQ(file_text(folder.path() / core::platform::path_from_text(name)), "kept")
                << name;
        }
        // The report is written even when some candidates failed.
        EXPECT_TRUE(run.report_html_path.has_value()) << run.report_error.value_or("");
    }
}

TEST(RecoveryJob, RecordsEveryFieldOfARecoveredFile) {
    const Image image;
    TempDir folder;
    core::RecoveryCandidate jpeg = contiguous("photo.jpg", 1024, 3000);
    // A zero-length candidate on exFAT with no detected kind and no notes. It exercises the
    // fallback labels and the digest of an empty output.
    core::RecoveryCandidate unknown = contiguous("blob", 8192, 0);
    unknown.id = "exfat:1:7";
    unknown.file_system = core::FileSystemKind::Exfat;
    unknown.detected_kind = std::nullopt;
    unknown.confidence = core::Confidence::Low;
    unknown.confidence_score = 12;
    unknown.validation_notes.clear();

    const RecoveryRun run =
        run_recovery_job(image.path, {jpeg, unknown}, folder.path(), fixed_clock);
    ASSERT_EQ(run.files.size(), 2u);
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(run.output_folder, folder.path());
    const RecoveredFile expected_jpeg{
        "fat32:0:1024", "photo.jpg", folder.path() / "photo.jpg",
        3000,           3000,        sha256_of(folder.path() / "photo.jpg"),
        std::nullopt,   "FAT32",     "JPEG 이미지",
        "보통",         61,          {"JPEG 시그니처", "확장자 일치"}};
    // The expected record carries the id, name and path, 3,000 bytes expected and written, and the
    // digest read back from the output. It also holds the display labels for file system, kind and
    // confidence, plus the score and notes.
    EXPECT_EQ(run.files[0], expected_jpeg);
    // Checks the digest against the source bytes directly, so a file written from the wrong place
    // cannot pass by matching its own digest.
    EXPECT_EQ(*run.files[0].sha256,
              core::platform::sha256_hex(
                  std::string(image.bytes.begin() + 1024, image.bytes.begin() + 1024 + 3000)));
    // An empty file digests to the SHA-256 of nothing.
    EXPECT_EQ(run.files[1].sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(run.files[1].file_system, "exFAT");
    EXPECT_EQ(run.files[1].detected_kind, "판별 안 됨");
    EXPECT_EQ(run.files[1].confidence, "낮음");
    // Both report names are built from the fixed clock's seconds, and they share one stem.
    EXPECT_EQ(run.report_html_path, folder.path() / "Recovery-Zerith-report-1765000000.html");
    EXPECT_EQ(run.report_json_path, folder.path() / "Recovery-Zerith-report-1765000000.json");
    EXPECT_EQ(run.report_error, std::nullopt);
}

TEST(RecoveryJob, FailuresAreRecordedAndTheRunGoesOn) {
    const Image image;
    TempDir folder;
    core::RecoveryCandidate metadata_only = contiguous("gone.doc");
    metadata_only.recoverability = core::Recoverability::MetadataOnly;
    // Starts at 61,440 and asks for 8,192 bytes. That runs past the 65,536-byte image, so the read
    // comes up short.
    core::RecoveryCandidate beyond = contiguous("beyond.bin", 60 * 1024, 8192);
    core::RecoveryCandidate good = contiguous("good.bin");
    core::RecoveryCandidate short_chain = contiguous("short.bin", 0, 2000);
    short_chain.recoverability = core::Recoverability::FatChain;
    short_chain.cluster_offsets = {2048, 4096}; // 1,024 of 2,000 bytes

    const RecoveryRun run = run_recovery_job(image.path, {metadata_only, beyond, good, short_chain},
                                             folder.path(), fixed_clock);
    // The metadata-only and out-of-range candidates fail in candidate order. The two candidates
    // between and after them are still recovered.
    ASSERT_EQ(run.failures.size(), 2u);
    EXPECT_EQ(run.failures[0],
              (RecoveryFailure{
                  "gone.doc", "unsupported: candidate has metadata only and cannot be recovered"}));
    EXPECT_EQ(run.failures[1].candidate_name, "beyond.bin");
    EXPECT_NE(run.failures[1].error.find("short read"), std::string::npos) << run.failures[1].error;
    ASSERT_EQ(run.files.size(), 2u);
    EXPECT_EQ(run.files[0].candidate_name, "good.bin");
    EXPECT_EQ(run.files[0].verification_error, std::nullopt);
    // A chain shorter than the size keeps its file, its digest and the size warning.
    EXPECT_EQ(run.files[1].written_bytes, 1024u);
    EXPECT_EQ(run.files[1].sha256, sha256_of(run.files[1].output_path));
    EXPECT_EQ(run.files[1].verification_error, "후보 크기 2000와 출력 크기 1024가 다릅니다.");
    EXPECT_TRUE(run.report_json_path.has_value());
}

#ifndef _WIN32
// Another process that renames a file of its own over a recovered file's name the instant it is
// given: that candidate is a failure, and the other process's file keeps the name.
TEST(RecoveryJob, AFileReplacedAsItIsNamedIsAFailure) {
    const Image image;
    TempDir folder;
    // Arms a test hook on the canonical path of `a.bin`. It acts once, replacing the file as soon
    // as the name is given. Disarming returns how many times it acted, which must be 1.
    test::arm_write_cut(std::filesystem::canonical(folder.path()).string() + "/a.bin",
                        test::CutAt::Named, 1, 0, test::Act::RenameOver);
    const RecoveryRun run = run_recovery_job(image.path, {contiguous("a.bin"), contiguous("b.bin")},
                                             folder.path(), fixed_clock);
    ASSERT_EQ(test::disarm_write_cut(), 1U);
    EXPECT_EQ(run.failures,
              (std::vector<RecoveryFailure>{
                  {"a.bin", "I/O error: the recovered file was changed by another process while "
                            "it was written"}}));
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files[0].candidate_name, "b.bin");
    // The file under the name holds the other process's bytes, so the job neither deleted nor
    // overwrote it.
    EXPECT_EQ(file_text(folder / "a.bin"), test::other_process_bytes);
}
#endif

TEST(RecoveryJob, MissingOrChangedImageFailsEveryCandidateAndStillReports) {
    TempDir folder;
    const RecoveryRun run =
        run_recovery_job(folder / "missing.img", {contiguous("a.jpg"), contiguous("b.jpg")},
                         folder.path(), fixed_clock);
    ASSERT_EQ(run.failures.size(), 2u);
    EXPECT_TRUE(run.files.empty());
    // Every failure carries the operating system's text for a missing file.
    EXPECT_EQ(run.failures[0].error, core::IoError::from_os(ENOENT).text());
    EXPECT_TRUE(run.report_html_path.has_value());
    // Nothing was named for the failed copies: the folder holds only the report.
    std::size_t entries = 0;
    // Counts folder entries that are not reports. Zero means no output name was claimed for the
    // failed copies.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        entries +=
            entry.path().filename().string().starts_with("Recovery-Zerith-report-") ? 0u : 1u;
    }
    EXPECT_EQ(entries, 0u);
}

TEST(RecoveryJob, ReportFailureLeavesTheRunComplete) {
    const Image image;
    TempDir folder;
    // Every stem taken, by its page or by its document alone. Mostly pages: a free name costs a
    // scan of the folder under wine, so the document is asked for only where the page is free.
    create_files(folder.path(), {"Recovery-Zerith-report-1765000000.json",
                                 "Recovery-Zerith-report-1765000000-9999.json"});
    // Fills page names `-1` through `-9998`. Together with the two document files, every stem from
    // the base name to `-9999` is taken.
    for (int n = 1; n <= 9998; ++n) {
        create_files(folder.path(),
                     {"Recovery-Zerith-report-1765000000-" + std::to_string(n) + ".html"});
    }
    const RecoveryRun run =
        run_recovery_job(image.path, {contiguous("a.jpg")}, folder.path(), fixed_clock);
    // The candidate is still recovered. Only the report is missing, and its error is recorded.
    EXPECT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.report_error, "비덮어쓰기 보고서 파일명을 만들 수 없습니다.");
    EXPECT_EQ(run.report_html_path, std::nullopt);
    EXPECT_EQ(run.report_json_path, std::nullopt);
}

TEST(RecoveryJobVerification, ReadBackProblems) {
    TempDir dir;
    write_file(dir / "whole.bin", std::vector<std::uint8_t>(3000, 0x5A));
    const std::string digest = sha256_of(dir / "whole.bin");
    struct Case {
        std::string label;
        std::filesystem::path path;
        std::uint64_t expected;
        std::uint64_t written;
        OutputVerification result;
    };
    // `verify_output` digests whatever is on disk and compares the expected size with the size it
    // read back. When the sizes differ, the message names the read-back size, as in the
    // 5,000-claimed, 3,000-on-disk case. The digest is kept whenever the file could be read;
    // opening or reading errors give no digest.
    const Case cases[] = {
        {"verified", dir / "whole.bin", 3000, 3000, {digest, std::nullopt}},
        {"written count differs",
         dir / "whole.bin",
         4000,
         3000,
         {digest, "후보 크기 4000와 출력 크기 3000가 다릅니다."}},
        // The copy claims the whole size, but the file on disk is shorter.
        {"read back count differs",
         dir / "whole.bin",
         5000,
         5000,
         {digest, "후보 크기 5000와 출력 크기 3000가 다릅니다."}},
        {"cannot open",
         dir / "vanished.bin",
         10,
         10,
         {std::nullopt, "출력 파일을 SHA-256 검증용으로 열지 못했습니다: " +
                            core::IoError::from_os(ENOENT).text()}},
#ifndef _WIN32
        // A folder opens for reading on Linux, and its first read fails.
        {"read fails",
         dir.path(),
         10,
         10,
         {std::nullopt,
          "출력 파일 SHA-256 계산 중 읽기 오류: " + core::IoError::from_os(EISDIR).text()}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(verify_output(c.path, c.expected, c.written), c.result);
    }
}

TEST(RecoveryJobVerification, FilesLongerThanTheBufferDigestWhole) {
    TempDir dir;
    // The file is (3 << 20) + 17 = 3,145,745 bytes. The 17 extra bytes leave a short final piece
    // after the whole mebibytes, and the `i >> 20` term changes the pattern in each mebibyte.
    std::vector<std::uint8_t> bytes((3u << 20) + 17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20));
    }
    write_file(dir / "big.bin", bytes);
    const auto verified = verify_output(dir / "big.bin", bytes.size(), bytes.size());
    EXPECT_EQ(verified.sha256, sha256_of(dir / "big.bin"));
    EXPECT_EQ(verified.verification_error, std::nullopt);
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
    // Empty input gives an empty string. Each byte becomes two lower-case digits with no
    // separator, so 0x0f gives `0f`.
    EXPECT_EQ(hex_text({}), "");
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_text(bytes), "000fa0ff5c");
}

#ifndef _WIN32
// End to end over the images the real tools build: scan, recover every candidate, compare.
struct Fixture {
    std::string script;
    std::string folder;
    std::string image;
};

// Names each parameter by its image file in test output.
void PrintTo(const Fixture& fixture, std::ostream* os) {
    *os << fixture.image;
}

class RecoveryJobFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(RecoveryJobFixtures, RecoveredFilesMatchTheDeletedOriginals) {
    const Fixture& fixture = GetParam();
    const auto dir = std::filesystem::path(KESTREL_BINARY_DIR) / "fixtures" / fixture.folder;
    // `build_fixtures` returns a reason when the images cannot be built, and the test is skipped
    // with that reason rather than failing.
    if (auto skip = test::build_fixtures(fixture.script, dir)) {
        GTEST_SKIP() << *skip;
    }
    const auto image = dir / fixture.image;
    const std::string image_hash = sha256_of(image);
    auto scanned = run_scan_job(image);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    std::vector<core::RecoveryCandidate> candidates;
    for (const auto& scan : scanned->scans) {
        candidates.insert(candidates.end(), scan.candidates.begin(), scan.candidates.end());
    }
    ASSERT_FALSE(candidates.empty());

    TempDir out;
    const RecoveryRun run = run_recovery_job(image, candidates, out.path(), fixed_clock);
    // Every candidate ends up in exactly one of the two lists.
    EXPECT_EQ(run.files.size() + run.failures.size(), candidates.size());
    // Rows keep the candidates' order, each in its list.
    std::size_t next = 0;
    for (const RecoveredFile& file : run.files) {
        // Advances through the candidates to the next one with this file's id. A file whose
        // candidate came earlier is never found, which catches outputs out of order.
        while (next < candidates.size() && candidates[next].id != file.candidate_id) {
            ++next;
        }
        ASSERT_LT(next, candidates.size()) << file.candidate_id << " out of order";
        const core::RecoveryCandidate& c = candidates[next++];
        EXPECT_EQ(file.candidate_name, c.name);
        EXPECT_EQ(file.expected_bytes, c.size);
        EXPECT_EQ(file.output_path.parent_path(), out.path());
        ASSERT_TRUE(file.sha256.has_value()) << c.name;
        EXPECT_EQ(*file.sha256, sha256_of(file.output_path)) << c.name;
        // A verification error is expected exactly when the written size differs from the
        // candidate's size.
        EXPECT_EQ(file.verification_error.has_value(), file.written_bytes != c.size) << c.name;
    }

    std::size_t compared = 0;
    for (const test::FixtureFile& original : test::fixture_files(dir, fixture.image)) {
        // Originals with no saved content have nothing to compare against and are skipped.
        if (!original.content) {
            continue;
        }
        SCOPED_TRACE(original.name);
        std::vector<const RecoveredFile*> matches;
        for (const RecoveredFile& file : run.files) {
            // An original is matched by both name and size. Exactly one recovered file may match,
            // and its digest must equal the original's.
            if (file.candidate_name == original.name && file.expected_bytes == original.size) {
                matches.push_back(&file);
            }
        }
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0]->sha256, sha256_of(*original.content));
        EXPECT_EQ(matches[0]->verification_error, std::nullopt);
        ++compared;
    }
    EXPECT_GT(compared, 3u);

    // The report agrees with the run, and the image is untouched.
    ASSERT_TRUE(run.report_json_path.has_value()) << run.report_error.value_or("");
    const auto report = nlohmann::json::parse(file_text(*run.report_json_path));
    std::size_t verified = 0;
    for (const RecoveredFile& file : run.files) {
        // A file counts as verified when it has a digest and no verification error, matching the
        // summary the report must hold.
        verified += file.sha256 && !file.verification_error ? 1u : 0u;
    }
    EXPECT_EQ(report.at("summary"), (nlohmann::json{{"recovered", run.files.size()},
                                                    {"recovery_failed", run.failures.size()},
                                                    {"sha256_verified", verified}}));
    EXPECT_EQ(report.at("source_image"), core::platform::path_text(image));
    // The image's digest before and after the run must be the same.
    EXPECT_EQ(sha256_of(image), image_hash);
}

INSTANTIATE_TEST_SUITE_P(RealTools, RecoveryJobFixtures,
                         ::testing::Values(Fixture{"make_fat32_fixtures.sh", "fat32", "super.img"},
                                           Fixture{"make_fat32_fixtures.sh", "fat32", "mbr.img"},
                                           Fixture{"make_fat32_fixtures.sh", "fat32", "gpt.img"},
                                           Fixture{"make_exfat_fixtures.sh", "exfat", "exfat.img"}),
                         [](const ::testing::TestParamInfo<Fixture>& p) {
                             // Uses the image name up to its first dot as the test name, so
                             // `super.img` becomes `super`.
                             return p.param.image.substr(0, p.param.image.find('.'));
                         });
#endif

} // namespace
} // namespace kestrel::app
