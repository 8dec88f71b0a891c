/*
 * Tests file-kind detection from leading content bytes and from file-name extensions. It also
 * tests score_candidate, which reads the start of a candidate from an image source. That function
 * combines the content kind, the extension and whether a cluster chain is known into a numeric
 * score, a confidence band and ordered notes. The content table shows how many bytes each
 * signature needs and that the first matching rule wins. The scoring fixture writes signatures at
 * fixed offsets of an 8192-byte image file and opens it as the source.
 */
#include "kestrel/core/detect.hpp"
#include "kestrel/core/platform/file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::core {
namespace {

using namespace std::string_literals;
using K = DetectedKind;

// Passes the string's bytes, NULs included, as the span detect_kind_from_content takes.
std::optional<DetectedKind> detect(const std::string& sample) {
    return detect_kind_from_content(
        std::span(reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size()));
}

// A sample one byte shorter than a signature gives no kind, and the full signature gives it. So
// BMP needs two bytes, JPEG three, and TIFF, zip and DWG four. PDF needs five, GIF six, and PNG,
// ftyp and the compound document eight. RIFF forms need twelve and SQLite sixteen, including its
// NUL.
TEST(DetectContent, SignaturesInOrder) {
    struct Case {
        std::string sample;
        std::optional<DetectedKind> kind;
    };
    const std::string pad(16, '\0');
    // After 'ftyp' at byte 4, an absent or short brand gives Mp4, as do brands such as hevd, heaa,
    // mif2 and isom. Only mif1, msf1, heic, heix, hevc, hevs and heim give Heic. Other RIFF forms,
    // a wrong GIF version, other zip record bytes and SQLite text without its NUL give nothing.
    const Case cases[] = {
        // Samples under three bytes.
        {"", {}},
        {"B", {}},
        {"BM", K::Bmp},
        {"\xFF\xD8"s, {}},
        // Three bytes: only JPEG and BMP can match.
        {"\xFF\xD8\xFF"s, K::Jpeg},
        {"BMx", K::Bmp},
        {"II*", {}},
        {"\x89PNG\r\n\x1A"s, {}},
        {"\x89PNG\r\n\x1A\n"s, K::Png},
        {"II*\0"s, K::Tiff},
        {"MM\0*"s, K::Tiff},
        {"MM*\0"s, {}},
        {"GIF87", {}},
        {"GIF87a", K::Gif},
        {"GIF89a", K::Gif},
        {"GIF88a", {}},
        {"%PDF", {}},
        {"%PDF-", K::Pdf},
        {"PK\x03\x04"s, K::ZipContainer},
        {"PK\x05\x06"s, K::ZipContainer},
        {"PK\x07\x08"s, K::ZipContainer},
        {"PK\x01\x02"s, {}},
        // ftyp brands.
        {"\0\0\0\x18"
         "ftyp"s,
         K::Mp4},
        {"\0\0\0\x18"
         "ftypmif"s,
         K::Mp4},
        {"\0\0\0\x18"
         "ftypmif1"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftypmsf1"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftypheic"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftypheix"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftyphevc"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftyphevs"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftypheim"s,
         K::Heic},
        {"\0\0\0\x18"
         "ftyphevd"s,
         K::Mp4},
        {"\0\0\0\x18"
         "ftypheaa"s,
         K::Mp4},
        {"\0\0\0\x18"
         "ftypmif2"s,
         K::Mp4},
        {"\0\0\0\x18"
         "ftypisom"s,
         K::Mp4},
        {"\0\0\0\x18"
         "fty"s,
         {}},
        // RIFF forms need 12 bytes; other forms fall through.
        {"RIFF\0\0\0\0AVI"s, {}},
        {"RIFF\0\0\0\0AVI "s, K::Avi},
        {"RIFF\0\0\0\0WAVE"s, K::Wav},
        {"RIFF\0\0\0\0WEBP"s, K::Webp},
        {"RIFF\0\0\0\0CDXA"s, {}},
        {"AC10", K::Dwg},
        {"AC1015", K::Dwg},
        // Eight bytes and more.
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, {}},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, K::OleCompound},
        {"SQLite format 3\0"s, K::Sqlite},
        {"SQLite format 3\0trailing"s, K::Sqlite},
        {"SQLite format 3"s, {}},
        {"SQLite format 3x"s, {}},
        {"plain text file", {}},
        // The first matching step decides: a JPEG start wins over anything after it.
        {"\xFF\xD8\xFF"
         "ftypheic"s,
         K::Jpeg},
    };
    // PrintToString shows the sample with its NULs and high bytes when a case fails.
    for (const auto& c : cases) {
        EXPECT_EQ(detect(c.sample), c.kind) << ::testing::PrintToString(c.sample);
    }
}

// Case is ignored, and only the last suffix counts, exactly: a trailing space, an extra digit or
// an empty suffix gives nothing. Office and other zip-based suffixes map to ZipContainer. A bare
// '.hwp' counts, and a non-ASCII stem does not matter.
TEST(DetectExtension, Names) {
    struct Case {
        const char* name;
        std::optional<DetectedKind> kind;
    };
    const Case cases[] = {
        {"a.jpg", K::Jpeg},
        {"PHOTO.JPEG", K::Jpeg},
        {"x.Jpe", K::Jpeg},
        {"a.png", K::Png},
        {"a.bmp", K::Bmp},
        {"a.tif", K::Tiff},
        {"a.TIFF", K::Tiff},
        {"a.gif", K::Gif},
        {"a.pdf", K::Pdf},
        {"a.zip", K::ZipContainer},
        {"report.docx", K::ZipContainer},
        {"a.hwpx", K::ZipContainer},
        {"a.ppsm", K::ZipContainer},
        {"a.odp", K::ZipContainer},
        {"a.heic", K::Heic},
        {"a.heif", K::Heic},
        {"a.mov", K::Mp4},
        {"a.m4a", K::Mp4},
        {"a.avi", K::Avi},
        {"a.wav", K::Wav},
        {"a.webp", K::Webp},
        {"a.dwg", K::Dwg},
        {"a.msi", K::OleCompound},
        {".hwp", K::OleCompound},
        {"db.sqlite3", K::Sqlite},
        {"db.SQLITE", K::Sqlite},
        {"archive.tar.gz", {}},
        {"noext", {}},
        {"ends.", {}},
        {"a.jpg.txt", {}},
        {"a.sqlite33", {}},
        {"a.jpg ", {}},
        {"사진.JPG", K::Jpeg},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_kind_from_extension(c.name), c.kind) << c.name;
    }
}

// Each case scores one candidate in this image, so its offset picks the signature it starts with.
class ScoreCandidate : public ::testing::Test {
  protected:
    // Samples at fixed offsets of one image; the last one runs past the end.
    void SetUp() override {
        bytes.assign(8192, 0);
        put(0, "\xFF\xD8\xFF\xE0"s);
        put(4096, "\x89PNG\r\n\x1A\n"s);
        put(5000, "PK\x03\x04"s);
        put(6000, "just text here"s);
        const auto path = dir / "image.img";
        test::write_file(path, bytes);
        source.emplace(open_image_source(
                           path, file_backed_identity(platform::path_text(path), bytes.size(), 512))
                           .value());
    }
    void put(std::size_t at, const std::string& s) {
        // Overwrites bytes in place; each position used keeps its signature within the 8192 bytes
        // assigned.
        std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }

    test::TempDir dir;
    std::vector<std::uint8_t> bytes;
    std::optional<ImageFileSource> source;
};

// Note texts, compared exactly and in order with validation_notes. The chain note comes first,
// then the content or unreadable note, then an extension note when the start could not be read.
constexpr const char* chain = "파일 시스템 클러스터 체인이 남아 있습니다.";
constexpr const char* no_chain = "클러스터 체인이 없어 연속 영역으로 복구해야 합니다.";
constexpr const char* unreadable = "파일 시작 영역을 읽지 못했습니다.";
constexpr const char* none = "알려진 파일 내용 시그니처가 없습니다.";
constexpr const char* content_only = "파일 내용 시그니처를 확인했습니다.";
constexpr const char* extension_only =
    "확장자는 알려진 형식이지만 내용 시그니처를 확인하지 못했습니다.";
constexpr const char* match = "확장자와 파일 내용 시그니처가 일치합니다.";
constexpr const char* mismatch = "확장자와 파일 내용 시그니처가 일치하지 않습니다.";

TEST_F(ScoreCandidate, ReachableScores) {
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::uint64_t size;
        const char* name;
        bool has_chain;
        std::uint8_t score;
        Confidence band;
        std::optional<DetectedKind> kind;
        std::vector<std::string> notes;
    };
    const auto H = Confidence::High, M = Confidence::Medium, L = Confidence::Low;
    // Having no chain costs 30 points in each pairing: 90/60, 80/50, 65/35, 35/5 and 45/15. The
    // bands here are: 80 and 90 High, 50 to 65 Medium, 45 and below Low. An unreadable start
    // scores 15 without a chain whether or not the extension is known; only the note changes.
    const Case cases[] = {
        {"match", 0, 10000, "IMG_0001.JPG", true, 90, H, K::Jpeg, {chain, match}},
        {"content only", 0, 10000, "IMG_0001", true, 80, H, K::Jpeg, {chain, content_only}},
        {"no signature", 6000, 100, "notes.txt", true, 65, M, {}, {chain, none}},
        {"mismatch", 4096, 100, "photo.jpg", true, 35, L, K::Png, {chain, mismatch}},
        {"unreadable",
         8000,
         4096,
         "photo.jpg",
         true,
         45,
         L,
         {},
         {chain, unreadable, extension_only}},
        {"match, no chain", 0, 10000, "a.jpeg", false, 60, M, K::Jpeg, {no_chain, match}},
        {"content only, no chain", 4096, 100, "a", false, 50, M, K::Png, {no_chain, content_only}},
        {"no signature, no chain", 6000, 100, "a.txt", false, 35, L, {}, {no_chain, none}},
        {"mismatch, no chain",
         5000,
         100,
         "a.pdf",
         false,
         5,
         L,
         K::ZipContainer,
         {no_chain, mismatch}},
        {"unreadable, no chain",
         9000,
         10,
         "a.pdf",
         false,
         15,
         L,
         {},
         {no_chain, unreadable, extension_only}},
        {"unreadable, nothing known",
         9000,
         10,
         "a.bin",
         false,
         15,
         L,
         {},
         {no_chain, unreadable, none}},
        {"zip family", 5000, 100, "a.docx", true, 90, H, K::ZipContainer, {chain, match}},
        // Three bytes of a JPEG start are enough when the file is that small.
        {"tiny file", 0, 3, "a.jpg", false, 60, M, K::Jpeg, {no_chain, match}},
        {"sample ends exactly at the image end",
         4096,
         4096,
         "a.png",
         false,
         60,
         M,
         K::Png,
         {no_chain, match}},
    };
    // Offset 8000 with size 4096 reaches past the 8192-byte image and is unreadable, while 4096 +
    // 4096 ends exactly at 8192 and is read. A 3-byte candidate is judged on its 3 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CandidateScore s = score_candidate(*source, c.offset, c.size, c.name, c.has_chain);
        EXPECT_EQ(s.confidence_score, c.score);
        EXPECT_EQ(s.confidence, c.band);
        EXPECT_EQ(s.detected_kind, c.kind);
        EXPECT_EQ(s.validation_notes, c.notes);
    }
}

} // namespace
} // namespace kestrel::core
