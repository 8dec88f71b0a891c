/*
 * Tests the candidate preview builder, first through a disk image on file and then on bytes
 * already in memory. CandidateImage writes a candidate's bytes at a fixed offset inside a
 * temporary image and fills in a contiguous RecoveryCandidate pointing there. Its build() runs
 * build_candidate_preview on that image. These tests cover read limits, notes, picture decoding,
 * damaged or empty candidates, and the few cases that end in an error. The later tests call
 * describe_candidate_bytes directly, to check the text rules, take_chars, which detected kinds
 * count as pictures, and the hex dump layout. Tests that need the shared ImageMagick pictures skip
 * when those are missing.
 */
#include "jobs/preview_job.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "picture/pictures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace kestrel::app {
namespace {

using core::DetectedKind;
using core::RecoveryCandidate;
using test::Bytes;

// Every byte before this offset is 0xEE filler, so a read that starts in the wrong place sees
// filler rather than the candidate's bytes.
constexpr std::uint64_t data_offset = 8192;
// The SHA-256 hex digest of zero bytes, which the empty candidate must report.
constexpr char empty_sha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An image holding one contiguous candidate at a data offset; bytes past `content` are the
// sparse zeros of a file extended to the candidate's size.
struct CandidateImage {
    // The temporary folder is declared first so that it exists before path is derived from it.
    test::TempDir dir;
    std::filesystem::path path = dir / "card.img";
    RecoveryCandidate candidate;

    CandidateImage(std::string name, std::optional<DetectedKind> kind, const Bytes& content,
                   std::uint64_t size) {
        // Only the filler and the content are written; the candidate's size is set separately
        // below.
        Bytes head(data_offset + content.size(), 0xEE);
        std::copy(content.begin(), content.end(), head.begin() + data_offset);
        test::write_file(path, head);
        // Growing the file leaves zeros after the content up to the candidate's size, plus 4096
        // spare bytes. For the 40 MiB case, the file becomes 8192 + 40 MiB + 4096 bytes long,
        // though only rgb.png's bytes were ever written.
        std::filesystem::resize_file(path, data_offset + size + 4096);
        candidate.id = "fat32:0:4096";
        candidate.file_system = core::FileSystemKind::Fat32;
        candidate.name = std::move(name);
        candidate.size = size;
        candidate.data_offset = data_offset;
        candidate.cluster_size = 4096;
        candidate.first_cluster = 3;
        // The builder refuses MetadataOnly candidates, as the error test shows, so every image
        // here starts out readable.
        candidate.recoverability = core::Recoverability::ContiguousLikely;
        candidate.detected_kind = kind;
    }
    // The candidate's size is the content's own length, so no zero tail follows it.
    CandidateImage(std::string name, std::optional<DetectedKind> kind, const Bytes& content)
        : CandidateImage(std::move(name), kind, content, content.size()) {}

    CandidatePreview build() const {
        auto preview = build_candidate_preview(path, candidate);
        // A failure is recorded here before value() is taken, so the test reports the builder's
        // error text.
        EXPECT_TRUE(preview.has_value()) << preview.error();
        return std::move(preview).value();
    }
};

std::string sha256_of(const Bytes& bytes) {
    // sha256_hex takes characters, so the bytes are viewed as chars without copying.
    return core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(CandidatePreview, A4000By3000PhotoIsReadWholeAndFittedTo693By520) {
    REQUIRE_PICTURES();
    const Bytes photo = test::picture_bytes("photo.jpg");
    const CandidateImage image("DSC01234.JPG", DetectedKind::Jpeg, photo);
    const CandidatePreview preview = image.build();
    EXPECT_TRUE(preview.whole_candidate);
    EXPECT_EQ(preview.bytes_read, photo.size());
    // The message after << is only built when the expectation fails, that is when notes is not
    // empty, so front() is never called on an empty vector.
    EXPECT_TRUE(preview.notes.empty()) << preview.notes.front();
    ASSERT_TRUE(preview.picture.has_value());
    EXPECT_EQ(preview.picture->source_width, 4000u);
    EXPECT_EQ(preview.picture->source_height, 3000u);
    // 4000x3000 fitted into 760x520 keeps the 4:3 ratio at the full height of 520, which gives a
    // width of 693.
    EXPECT_EQ(preview.picture->width, 693u);
    EXPECT_EQ(preview.picture->height, 520u);
    EXPECT_EQ(preview.picture->rgba.size(), 693u * 520 * 4);
    EXPECT_EQ(preview.sha256, sha256_of(photo));
    EXPECT_EQ(preview.candidate, image.candidate);
    EXPECT_FALSE(preview.text.has_value());
}

TEST(CandidatePreview, ReadLimitsNotesAndWhetherAPictureIsDecoded) {
    REQUIRE_PICTURES();
    const Bytes png = test::picture_bytes("rgb.png");
    const std::string cut = "안전 상한에 따라 앞부분 64.0 KB만 읽었습니다.";
    const std::string too_big = "32.0 MB보다 큰 이미지는 전체 디코딩하지 않습니다.";
    struct Case {
        std::string what;
        std::optional<DetectedKind> kind;
        std::uint64_t size;
        std::uint64_t bytes_read;
        std::vector<std::string> notes;
        bool picture;
    };
    // The rules these cases pin down are as follows. A picture kind is read whole up to 32 MiB
    // inclusive, and anything larger is cut to 64 KiB with both notes and no decode. Any picture
    // kind decodes the PNG, since the format is sniffed from the content, while PDF or no kind
    // does not. A 100 KiB zip is cut to 64 KiB but gets only the read-limit note.
    const Case cases[] = {
        {"40 MiB png", DetectedKind::Png, 40u << 20, 65'536, {cut, too_big}, false},
        {"png bytes under jpeg", DetectedKind::Jpeg, png.size(), png.size(), {}, true},
        {"png bytes under gif", DetectedKind::Gif, png.size(), png.size(), {}, true},
        {"png bytes under pdf", DetectedKind::Pdf, png.size(), png.size(), {}, false},
        {"png bytes without a kind", std::nullopt, png.size(), png.size(), {}, false},
        {"png of exactly 32 MiB",
         DetectedKind::Png,
         32u << 20,
         32u << 20,
         {}, // the zeros after IEND are never looked at
         true},
        {"png one byte over 32 MiB",
         DetectedKind::Png,
         (32u << 20) + 1,
         65'536,
         {cut, too_big},
         false},
        {"zip of 100 KiB", DetectedKind::ZipContainer, 100u << 10, 65'536, {cut}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CandidateImage image("IMAGE.BIN", c.kind, png, c.size);
        const CandidatePreview preview = image.build();
        EXPECT_EQ(preview.bytes_read, c.bytes_read);
        // The builder counts a candidate as whole exactly when all of its bytes were read.
        EXPECT_EQ(preview.whole_candidate, c.bytes_read == c.size);
        EXPECT_EQ(preview.notes, c.notes);
        EXPECT_EQ(preview.picture.has_value(), c.picture);
        if (preview.picture) {
            // rgb.png is 97x61, which is smaller than the fitting box, so it is kept at its own
            // size.
            EXPECT_EQ(preview.picture->source_width, 97u);
            EXPECT_EQ(preview.picture->width, 97u);
            EXPECT_EQ(preview.picture->height, 61u);
        }
        // The dump starts with the PNG signature in every case, whether or not a picture was
        // decoded.
        EXPECT_TRUE(preview.hex_dump.starts_with("00000000  89 50 4e 47 0d 0a 1a 0a "));
    }
}

TEST(CandidatePreview, EachPictureTypeDecodesThroughTheBuilder) {
    REQUIRE_PICTURES();
    for (const auto& [file, kind] :
         {std::pair{"baseline.jpg", DetectedKind::Jpeg}, std::pair{"rgba.png", DetectedKind::Png},
          std::pair{"rgb24.bmp", DetectedKind::Bmp}, std::pair{"lzw.tif", DetectedKind::Tiff},
          std::pair{"plain.gif", DetectedKind::Gif}, std::pair{"lossy.webp", DetectedKind::Webp}}) {
        SCOPED_TRACE(file);
#ifdef _WIN32
        if (kind == DetectedKind::Webp) {
            continue; // wine's imaging component has no WebP decoder
        }
#endif
        const CandidateImage image(file, kind, test::picture_bytes(file));
        const CandidatePreview preview = image.build();
        EXPECT_TRUE(preview.notes.empty()) << preview.notes.front();
        ASSERT_TRUE(preview.picture.has_value());
        // Every fixture here is 97x61 and stays unscaled, because fitting never enlarges.
        EXPECT_EQ(preview.picture->rgba.size(), 97u * 61 * 4);
    }
}

TEST(CandidatePreview, DamagedPictureIsANoteWhileTheRestIsStillBuilt) {
    // Eleven bytes hold the PNG signature and the start of a chunk length, but no IHDR.
    const Bytes broken = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0};
    const CandidateImage image("broken.png", DetectedKind::Png, broken);
    const CandidatePreview preview = image.build();
    ASSERT_EQ(preview.notes.size(), 1u);
    // The note is a fixed prefix, then the sniffed format name, then the decoder's error text.
    EXPECT_TRUE(preview.notes[0].starts_with("이미지 디코딩 제한 또는 손상: png: "))
        << preview.notes[0];
    EXPECT_FALSE(preview.picture.has_value());
    EXPECT_FALSE(preview.hex_dump.empty());
    // The digest and the dump are still built from the bytes that were read, even though the
    // decode failed.
    EXPECT_EQ(preview.sha256, sha256_of(broken));
}

TEST(CandidatePreview, DamagedPhotoShowsWhatDecodesWithANote) {
    REQUIRE_PICTURES();
    Bytes photo = test::picture_bytes("baseline.jpg");
    // Zeroing the second half keeps the headers and the first scans, so the top of the photo still
    // decodes.
    std::fill(photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2), photo.end(), 0);
    const CandidateImage image("_AMAGED.JPG", DetectedKind::Jpeg, photo);
    const CandidatePreview preview = image.build();
#ifdef _WIN32
    // Wine's WIC gives no frame for a damaged JPEG: then it is a decoding note, as before.
    if (!preview.picture) {
        ASSERT_EQ(preview.notes.size(), 1u);
        EXPECT_TRUE(preview.notes[0].starts_with("이미지 디코딩 제한 또는 손상: jpeg: "));
        return;
    }
#endif
    // A partial decode gets its own single note, distinct from the decode-failure note.
    EXPECT_EQ(preview.notes,
              std::vector<std::string>{"사진 일부가 손상되어 읽은 부분만 표시합니다."});
    ASSERT_TRUE(preview.picture.has_value());
    EXPECT_TRUE(preview.picture->damaged);
    EXPECT_EQ(preview.picture->rgba.size(), 97u * 61 * 4);
}

TEST(CandidatePreview, SizeZeroReadsNothingAndCountsAsWhole) {
    const CandidateImage image("EMPTY.PNG", DetectedKind::Png, {});
    const CandidatePreview preview = image.build();
    EXPECT_EQ(preview.bytes_read, 0u);
    // Zero bytes read equals a size of zero, so the empty candidate counts as whole.
    EXPECT_TRUE(preview.whole_candidate);
    // A picture kind still tries to decode the empty buffer, and the sniffer rejects it, which
    // produces the note.
    EXPECT_EQ(preview.notes, std::vector<std::string>{
                                 "이미지 디코딩 제한 또는 손상: unrecognised picture format"});
    EXPECT_FALSE(preview.text.has_value());
    EXPECT_FALSE(preview.picture.has_value());
    EXPECT_EQ(preview.hex_dump, "");
    EXPECT_EQ(preview.sha256, empty_sha256);

    const CandidateImage text("EMPTY.TXT", std::nullopt, {});
    // Without a detected kind no decode is tried, so empty bytes give no note at all.
    EXPECT_TRUE(text.build().notes.empty());
}

TEST(CandidatePreview, OpeningAndReadingFailuresAreTheOnlyErrors) {
    CandidateImage image("GONE.JPG", DetectedKind::Jpeg, Bytes(100, 1));
    image.candidate.recoverability = core::Recoverability::MetadataOnly;
    auto preview = build_candidate_preview(image.path, image.candidate);
    ASSERT_FALSE(preview.has_value());
    // Metadata-only candidates are refused before anything is read.
    EXPECT_EQ(preview.error(), "unsupported: candidate has metadata only and cannot be previewed");

    image.candidate.recoverability = core::Recoverability::ContiguousLikely;
    // Only the last 10 of the candidate's 100 bytes lie inside the file, so the read fails.
    image.candidate.data_offset = std::filesystem::file_size(image.path) - 10;
    preview = build_candidate_preview(image.path, image.candidate);
    ASSERT_FALSE(preview.has_value());
    EXPECT_FALSE(preview.error().empty());

    // A missing image file is an error too; every other problem above became a note.
    preview = build_candidate_preview(image.dir / "missing.img", image.candidate);
    ASSERT_FALSE(preview.has_value());
    EXPECT_FALSE(preview.error().empty());
}

// ---- Text rules and the dump, over bytes already read -----------------------------------------

RecoveryCandidate named(std::string name, std::uint64_t size) {
    // Only the id, name and size are set, which is all the byte-level description reads in these
    // tests.
    RecoveryCandidate c;
    c.id = "exfat:0:64";
    c.name = std::move(name);
    c.size = size;
    return c;
}

CandidatePreview describe(std::string name, const Bytes& bytes) {
    // The size matches the buffer, so the buffer always stands for the whole candidate.
    return describe_candidate_bytes(named(std::move(name), bytes.size()), bytes);
}

Bytes ascii_with_controls(std::size_t length, std::size_t every) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The bytes at indices every-1, 2*every-1 and so on are 0x01, and the rest cycle through a
        // to z. With every at 20 that is 95% printable, at 10 exactly 90%, and at 7 about 85.7%.
        bytes[i] = (i % every == every - 1) ? 0x01 : static_cast<std::uint8_t>('a' + i % 26);
    }
    return bytes;
}

Bytes text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(CandidatePreviewText, Rules) {
    // 2 KiB, one control byte in twenty: 95 % printable.
    const Bytes mostly_ascii = ascii_with_controls(2048, 20);
    Bytes nul_at_100 = mostly_ascii;
    nul_at_100[100] = 0;
    Bytes nul_past_search = ascii_with_controls(5000, 1000);
    nul_past_search[4096] = 0;
    Bytes latin1 = text_bytes("caf\xe9 na\xefve r\xe9sum\xe9 ");
    const std::size_t phrase = latin1.size();
    while (latin1.size() < 200) {
        const std::uint8_t repeated = latin1[latin1.size() % phrase]; // a copy: push_back may move
        latin1.push_back(repeated);
    }
    std::string korean;
    for (int i = 0; i < 5000; ++i) {
        korean += "가";
    }
    struct Case {
        std::string what;
        std::string name;
        Bytes bytes;
        bool text;
    };
    // From these cases: text needs at least 90% printable characters, and a NUL within the first
    // 4096 bytes rules text out even under .txt. A .txt or .md extension, in any case, accepts
    // Latin-1 and 85% printable, but only the last extension counts. Invalid UTF-8 bytes count
    // against the text: one in twenty passes, two do not.
    const Case cases[] = {
        {"95 % printable, no extension", "DATA", mostly_ascii, true},
        {"the same with a NUL at offset 100", "DATA", nul_at_100, false},
        {"a NUL at 100 under .txt", "notes.txt", nul_at_100, false},
        {"a NUL past the first 4,096 bytes", "DATA", nul_past_search, true},
        {"Latin-1 under .TXT", "notes.TXT", latin1, true},
        {"Latin-1 under .bin", "notes.bin", latin1, false},
        {"85 % printable", "DATA", ascii_with_controls(2000, 7), false},
        {"exactly 90 % printable", "DATA", ascii_with_controls(2000, 10), true},
        {"85 % printable under .Md", "README.Md", ascii_with_controls(2000, 7), true},
        {"last extension counts", "backup.log.gz", ascii_with_controls(2000, 7), false},
        {"dot alone", "notes.", ascii_with_controls(2000, 7), false},
        {"one replacement in twenty", "DATA", text_bytes("abcdefghijklmnopqrs\xff"), true},
        {"two replacements in twenty", "DATA", text_bytes("abcdefghijklmnopq\xff\xffz"), false},
        {"Korean text", "DATA", text_bytes(korean), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CandidatePreview preview = describe(c.name, c.bytes);
        EXPECT_EQ(preview.text.has_value(), c.text);
        EXPECT_FALSE(preview.picture.has_value());
        EXPECT_TRUE(preview.notes.empty());
    }

    // Each Latin-1 é is not valid UTF-8 and comes out as the three-byte replacement character EF
    // BF BD.
    EXPECT_EQ(describe("notes.TXT", latin1).text->substr(0, 12), "caf\xEF\xBF\xBD na\xEF\xBF\xBD");
    // 4,096 characters of three bytes each.
    EXPECT_EQ(describe("DATA", text_bytes(korean)).text, take_chars(korean, 4096));
    // Of the 5000 Korean characters, only the first 4096 are kept, at 3 bytes each, so the text is
    // 12,288 bytes.
    EXPECT_EQ(describe("DATA", text_bytes(korean)).text->size(), 4096u * 3);
}

TEST(CandidatePreviewText, TakeChars) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // take_chars counts UTF-8 characters, not bytes: the four-byte emoji and the replacement
    // character are each kept whole, a count of 0 gives an empty string, and a count past the end
    // returns everything.
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"가나다", 2, "가나"},
        {"a😀b", 2, "a😀"},
        {"a\xEF\xBF\xBDz", 2, "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take_chars(c.text, c.count), c.expected) << c.text << " " << c.count;
    }
}

TEST(CandidatePreviewText, ImageKinds) {
    for (const auto kind : {DetectedKind::Jpeg, DetectedKind::Png, DetectedKind::Bmp,
                            DetectedKind::Tiff, DetectedKind::Gif, DetectedKind::Webp}) {
        EXPECT_TRUE(is_preview_image_kind(kind));
    }
    // HEIC is a detected kind but is not among the previewable picture kinds.
    for (const auto kind : {DetectedKind::Pdf, DetectedKind::ZipContainer, DetectedKind::Heic,
                            DetectedKind::Mp4, DetectedKind::Avi, DetectedKind::Wav,
                            DetectedKind::Dwg, DetectedKind::OleCompound, DetectedKind::Sqlite}) {
        EXPECT_FALSE(is_preview_image_kind(kind));
    }
    EXPECT_FALSE(is_preview_image_kind(std::nullopt));
}

TEST(CandidatePreviewDump, Layout) {
    const CandidatePreview five = describe("HELLO", text_bytes("He\x7f~ "));
    // Each line holds an 8-digit offset, two spaces, 16 lowercase hex bytes, then a text column in
    // which 0x7f and other unprintable bytes show as dots. A short line is padded with three
    // spaces for each missing byte, so five bytes leave 11*3 spaces.
    EXPECT_EQ(five.hex_dump, "00000000  48 65 7f 7e 20 " + std::string(11 * 3, ' ') + " He.~ \n");

    Bytes bytes(300);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    const CandidatePreview long_one = describe("COUNT.BIN", bytes);
    std::vector<std::string> lines;
    std::istringstream in(long_one.hex_dump);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The dump stops after 256 bytes, so 300 bytes give 16 lines of 16 bytes, not 19.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0],
              "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................");
    EXPECT_EQ(lines[2],
              "00000020  20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   !\"#$%&'()*+,-./");
    EXPECT_EQ(lines[15],
              "000000f0  f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff  ................");
    EXPECT_EQ(long_one.hex_dump.back(), '\n');
    // Bytes 256 to 299 are in the digest only.
    EXPECT_EQ(long_one.sha256, sha256_of(bytes));
    EXPECT_NE(long_one.sha256, sha256_of(Bytes(bytes.begin(), bytes.begin() + 256)));
    // bytes_read still counts all 300 bytes, even though the dump shows only the first 256.
    EXPECT_EQ(long_one.bytes_read, 300u);
}

} // namespace
} // namespace kestrel::app
