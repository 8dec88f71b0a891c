/*
 * Tests the image checkpoint record: building it from a device identity, a count of bytes written,
 * a prefix digest and a list of read-error ranges; sealing it with a SHA-256 over those fields;
 * validating it against the device and the partial image length; hashing the prefix of an existing
 * image file; and writing and parsing its JSON text. Most tests start from sample_checkpoint and
 * edit it. resealed then recomputes the seal, so that each edit is refused by the check it targets
 * and not by the seal. Failures are checked through their displayed texts.
 */
#include "kestrel/core/checkpoint.hpp"
#include "kestrel/core/image_files.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/text.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kestrel::core {
namespace {

using test::usb_identity;

// A 64-digit lower-case hex value used as the prefix hash in the fresh and file-text checkpoints
// below.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Stored verbatim as a read-error text. The digest layout test feeds it with no length or
// terminator, and the file-text test writes its parentheses, slash and colons.
const std::string kIoText = "source I/O error (Uncategorized): Input/output error (os error 5)";

// Capacity 8192 (sixteen 512-byte sectors), 4096 bytes written, a prefix hash of 64 'a', and two
// ranges. The ranges run 512 to 1536 and 1536 to 2048; they touch but carry different texts, so
// validation accepts them as they are.
ImageCheckpoint sample_checkpoint() {
    return build_image_checkpoint(usb_identity(8192), 4096, std::string(64, 'a'),
                                  {{512, 1024, kIoText}, {1536, 512, "other"}});
}

// After an edit, so that only the check under test can refuse it.
ImageCheckpoint resealed(ImageCheckpoint c) {
    // The seal covers every field, so it has to be recomputed after the last edit; a seal taken
    // before an edit would make an otherwise valid record fail on the checksum.
    c.checkpoint_sha256 = compute_checkpoint_sha256(c);
    return c;
}

// A checkpoint with nothing written: schema '1.0', identity fields copied from usb_identity, and
// an empty error list.
TEST(ImageCheckpoint, FreshCheckpointAndItsDigestLayout) {
    const ImageCheckpoint fresh = build_image_checkpoint(usb_identity(8192), 0, kEmptySha, {});
    EXPECT_EQ(fresh.schema, "1.0");
    EXPECT_EQ(fresh.source_stable_id, "usb:kestrel:stick:SN-0001");
    EXPECT_EQ(fresh.source_capacity, 8192u);
    EXPECT_EQ(fresh.logical_sector_size, 512u);
    EXPECT_TRUE(fresh.read_errors.empty());

    // Fields fed without separators; integers little-endian; the prefix as its hex text.
    const auto le = [](std::uint64_t v, int width) {
        // Emits the low width bytes of v, least significant first; le(512, 4) gives the bytes 00
        // 02 00 00.
        std::string s;
        for (int i = 0; i < width; ++i) {
            s.push_back(static_cast<char>(v >> (8 * i)));
        }
        return s;
    };
    const ImageCheckpoint c = sample_checkpoint();
    // After the prefix text comes the range count, 2, as eight bytes. Each range then gives its
    // offset and length, eight bytes each, and its text. Only the sector size is four bytes wide.
    const std::string fed = "1.0" + c.source_stable_id + le(8192, 8) + le(512, 4) + le(4096, 8) +
                            std::string(64, 'a') + le(2, 8) + le(512, 8) + le(1024, 8) + kIoText +
                            le(1536, 8) + le(512, 8) + "other";
    // Equality with the stored seal shows build_image_checkpoint already seals the record when it
    // builds it.
    EXPECT_EQ(c.checkpoint_sha256, platform::sha256_hex(fed));
}

// Each edit is resealed and validated against usb_identity(8192) and a 4096-byte partial image.
// Structural refusals display as 'invalid structure: ' followed by the case's text.
TEST(ImageCheckpoint, ValidationRefusesInOrder) {
    const DeviceIdentity id = usb_identity(8192);
    const std::string prefix_hash = "image checkpoint contains an invalid prefix hash";
    const std::string bad_range = "image checkpoint contains an invalid read-error range";
    using Edit = std::function<void(ImageCheckpoint&)>;
    // The schema must equal '1.0' exactly, so '1.00' and a trailing space fail. The stable id
    // compares with case. 8704 is 8192 plus one sector, and bytes_written 4608 is one sector past
    // the 4096-byte image. A prefix hash of 63 digits, or of 64 with a non-hex 'g', is refused.
    const std::vector<std::pair<Edit, std::string>> refused = {
        {[](auto& c) { c.schema = "1.00"; }, "unsupported image checkpoint schema"},
        {[](auto& c) { c.schema = "1.0 "; }, "unsupported image checkpoint schema"},
        {[](auto& c) { c.source_stable_id = "USB:kestrel:stick:SN-0001"; },
         "image checkpoint source identity mismatch"},
        {[](auto& c) { c.source_capacity = 8704; }, "image checkpoint source capacity mismatch"},
        {[](auto& c) { c.logical_sector_size = 4096; }, "image checkpoint sector size mismatch"},
        {[](auto& c) { c.bytes_written = 4608; },
         "image checkpoint length does not match partial image"},
        {[](auto& c) { c.image_prefix_sha256 = std::string(63, 'a'); }, prefix_hash},
        {[](auto& c) { c.image_prefix_sha256 = std::string(63, 'a') + "g"; }, prefix_hash},
        {[](auto& c) {
             // A zero-length range is refused.
             c.read_errors = {{1024, 0, "x"}};
         },
         bad_range},
        {[](auto& c) {
             // Offset 1000 is not a multiple of the 512-byte sector size.
             c.read_errors = {{1000, 512, "x"}};
         },
         bad_range},
        {[](auto& c) {
             // Length 600 is not a multiple of 512.
             c.read_errors = {{1024, 600, "x"}};
         },
         bad_range},
        {[](auto& c) {
             // 3584 + 1024 = 4608 runs 512 bytes past bytes_written, which is 4096.
             c.read_errors = {{3584, 1024, "x"}};
         },
         bad_range}, // a sector too far
        {[](auto& c) {
             // These two ranges neither touch nor overlap, but they are listed with the higher
             // offset first, and that alone refuses them.
             c.read_errors = {{1024, 512, "x"}, {512, 512, "x"}};
         },
         bad_range},
        {[](auto& c) {
             // The first range ends at 512 + 1024 = 1536, past the second's start at 1024, so the
             // overlap is refused even though the texts differ.
             c.read_errors = {{512, 1024, "x"}, {1024, 512, "y"}};
         },
         bad_range},
    };
    // Each case starts again from the unedited sample, so only one field differs. The streamed
    // text names the case if an edit is accepted.
    for (const auto& [edit, text] : refused) {
        ImageCheckpoint c = sample_checkpoint();
        edit(c);
        const auto r = validate_image_checkpoint(resealed(c), id, 4096);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(display_recovery_error(r.error()), "invalid structure: " + text);
    }

    // 512 + (2^64 - 512) = 2^64, which wraps to 0; this is reported as byte_range_overflow, not as
    // an invalid range.
    ImageCheckpoint wrapping = sample_checkpoint();
    wrapping.read_errors = {{512, ~std::uint64_t{0} - 511, "x"}};
    EXPECT_EQ(validate_image_checkpoint(resealed(wrapping), id, 4096).error(),
              RecoveryError::byte_range_overflow());

    // Hand edits without a new digest, and an upper-case digest, fail the last check.
    ImageCheckpoint edited = sample_checkpoint();
    // Dropping the last range without resealing leaves a seal computed over the old list.
    edited.read_errors.pop_back();
    ImageCheckpoint upper = sample_checkpoint();
    // Upper-casing the seal changes no covered field, yet validation refuses it, so the seal is
    // compared as exact text.
    for (char& ch : upper.checkpoint_sha256) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    for (const ImageCheckpoint& c : {edited, upper}) {
        const auto r = validate_image_checkpoint(c, id, 4096);
        ASSERT_FALSE(r);
        // Checksum failures display under 'checksum mismatch: ' instead of the structural prefix.
        EXPECT_EQ(display_recovery_error(r.error()), "checksum mismatch: image checkpoint");
    }
}

TEST(ImageCheckpoint, ValidationAccepts) {
    const DeviceIdentity id = usb_identity(8192);
    const std::vector<std::vector<ReadErrorRange>> lists = {
        {},
        {{0, 512, "x"}, {512, 512, "y"}}, // touching with different texts
        {{3584, 512, "x"}},               // ends exactly at bytes_written
    };
    // Each list replaces the sample's and is resealed. Together with the 3584 + 1024 refusal
    // above, these cases place the upper limit exactly at bytes_written.
    for (const auto& list : lists) {
        ImageCheckpoint c = sample_checkpoint();
        c.read_errors = list;
        EXPECT_TRUE(validate_image_checkpoint(resealed(c), id, 4096));
    }
    // An upper-case prefix hash passes, unlike an upper-case seal above.
    ImageCheckpoint upper_prefix = sample_checkpoint();
    upper_prefix.image_prefix_sha256 = std::string(64, 'A');
    EXPECT_TRUE(validate_image_checkpoint(resealed(upper_prefix), id, 4096));
}

// add_read_error takes ranges added in rising order. It extends the last range when a new one
// starts where that range ends with the same text; otherwise it adds a new entry.
TEST(ImageCheckpoint, AddReadErrorMergesTouchingRangesOfOneText) {
    std::vector<ReadErrorRange> list;
    ASSERT_TRUE(add_read_error(list, 512, 512, "a"));
    ASSERT_TRUE(add_read_error(list, 1024, 512, "a")); // touching, same text: merged
    ASSERT_TRUE(add_read_error(list, 1536, 512, "b")); // touching, other text
    ASSERT_TRUE(add_read_error(list, 4096, 512, "b")); // gap
    const std::vector<ReadErrorRange> expected = {
        {512, 1024, "a"}, {1536, 512, "b"}, {4096, 512, "b"}};
    // 512 + 512 = 1024 meets the second 'a' range, giving {512, 1024}. The 'b' at 1536 touches but
    // has another text, and the 'b' at 4096 leaves a gap.
    EXPECT_EQ(list, expected);

    // This range ends at 512 + (2^64 - 1024) = 2^64 - 512, exactly where the new one starts, so a
    // merge would need a length of 2^64.
    std::vector<ReadErrorRange> huge = {{512, ~std::uint64_t{0} - 1023, "a"}};
    EXPECT_FALSE(add_read_error(huge, ~std::uint64_t{0} - 511, 1024, "a")); // length overflows
    // A stored range whose end already wraps (1024 + 2^64 - 1) makes the call fail with
    // byte_range_overflow, even though the new range starts at 0.
    std::vector<ReadErrorRange> wrapped = {{1024, ~std::uint64_t{0}, "a"}};
    EXPECT_EQ(add_read_error(wrapped, 0, 512, "a").error(), RecoveryError::byte_range_overflow());
}

// hash_partial_image_prefix feeds the first length bytes of an open file into a running Sha256
// state. finish_sha256_hex must then match hashing those bytes in one call.
TEST(ImageCheckpoint, HashesAnExistingPrefix) {
    test::TempDir dir;
    // The file holds 2 MiB + 4096 bytes, more than the length hashed.
    const auto bytes = test::pattern_bytes(2 * 1048576 + 4096);
    test::write_file(dir / "p.img", bytes);
    auto file = platform::File::open_read(dir / "p.img");
    ASSERT_TRUE(file);

    // 2 MiB + 512 ends 512 bytes into a third 1 MiB piece.
    const std::uint64_t length = 2 * 1048576 + 512; // crosses the 1 MiB pieces
    platform::Sha256 state;
    ASSERT_TRUE(hash_partial_image_prefix(*file, length, state));
    EXPECT_EQ(finish_sha256_hex(state),
              platform::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::size_t>(length))));

    platform::Sha256 beyond;
    // A length 512 bytes past the end of the file fails with the short-read text instead of
    // hashing what is there.
    const auto r = hash_partial_image_prefix(*file, bytes.size() + 512, beyond);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_recovery_error(r.error()), "I/O error: failed to fill whole buffer");
}

// Serialized with two-space indentation and parsed back, the record compares equal. A hand-written
// text with members in another order, mixed surrounding white space and unknown members must then
// give the same record.
TEST(ImageCheckpoint, ParsesItsOwnFormAndToleratesOrderAndUnknownMembers) {
    const ImageCheckpoint c = sample_checkpoint();
    const auto parsed = parse_image_checkpoint(serialize_image_checkpoint(c).dump(2));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c);

    // The unknown 'note' member holds read_errors and schema keys of the wrong types, and 'extra'
    // sits inside a range. Neither is taken for a known field.
    const std::string shuffled =
        "\r\n\t {\"checkpoint_sha256\":\"" + c.checkpoint_sha256 +
        "\",\"note\":{\"read_errors\":[1,{\"x\":[]}],\"schema\":null},"
        "\"read_errors\":[{\"error\":\"" +
        kIoText +
        "\",\"extra\":[[]],\"length\":1024,"
        "\"offset\":512},{\"length\":512,\"offset\":1536,\"error\":\"other\"}],"
        "\"bytes_written\":4096,\"logical_sector_size\":512,\"source_capacity\":8192,"
        "\"image_prefix_sha256\":\"" +
        std::string(64, 'a') +
        "\",\"source_stable_id\":\"usb:kestrel:stick:SN-0001\",\"schema\":\"1.0\"} \n";
    const auto reordered = parse_image_checkpoint(shuffled);
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(*reordered, c);
}

// Each case edits one spot of the compact text and expects the error to contain the given piece.
// An empty piece only requires that parsing fails.
TEST(ImageCheckpoint, RefusesMalformedFiles) {
    const std::string good = serialize_image_checkpoint(sample_checkpoint()).dump();
    // Replaces the first occurrence of from. The EXPECT_NE names any pattern the compact text does
    // not contain.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Renaming a member makes it missing. A repeated member is refused both at the top level and
    // inside a range. -1, 4096.0 and 2^64 are refused for the 64-bit count, and 2^32 for the
    // 32-bit sector size. Wrong types are reported by member name. Trailing text, a second object,
    // an array wrapper and empty input are all refused.
    const std::pair<std::string, std::string> cases[] = {
        {with(",\"checkpoint_sha256\"", ",\"checkpoint\""), "missing field `checkpoint_sha256`"},
        {with("{\"schema\":\"1.0\",", "{\"schema\":\"1.0\",\"schema\":\"1.0\","),
         "duplicate field `schema`"},
        {with("\"offset\":512,", "\"offset\":512,\"offset\":512,"), "duplicate field `offset`"},
        {with("\"length\":512,", ""), "missing field `length`"},
        {with("\"bytes_written\":4096", "\"bytes_written\":-1"), "`bytes_written`"},
        {with("\"bytes_written\":4096", "\"bytes_written\":4096.0"), "`bytes_written`"},
        {with("\"bytes_written\":4096", "\"bytes_written\":18446744073709551616"),
         "`bytes_written`"},
        {with("\"logical_sector_size\":512", "\"logical_sector_size\":4294967296"),
         "`logical_sector_size`"},
        {with("\"schema\":\"1.0\"", "\"schema\":1"), "`schema`"},
        {with("\"error\":\"other\"", "\"error\":null"), "`error`"},
        {with("\"read_errors\":[", "\"read_errors\":[7,"), "`read_errors`"},
        {with("\"read_errors\":[", "\"read_errors\":{\"a\":["), ""},
        {good + "x", "parse error"},
        {good + good, "parse error"},
        {"[" + good + "]", "expected an image checkpoint object"},
        {"", "parse error"},
        // The library stops at a NUL byte; only white space may follow the object.
        {good + std::string("\0x", 2), "parse error at line 1, column " + std::to_string(good.size() + 1)},
        {good + std::string("\r\n\t\0", 4), "parse error at line 2, column 2"},
    };
    for (const auto& [text, message] : cases) {
        const auto r = parse_image_checkpoint(text);
        ASSERT_FALSE(r) << text;
        // Only the given piece must appear, so the surrounding wording may change.
        EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
    }
}

// The text built in place is byte for byte the JSON writer's, whatever the texts hold, and a
// buffer kept from one checkpoint to the next is not allocated again.
TEST(ImageCheckpoint, FileTextBuiltInPlaceIsTheJsonWritersText) {
    // A 1 TiB identity with 123456789012 bytes written gives long numbers. Only the stable id and
    // the ranges vary between cases.
    const auto with = [](std::string stable_id, std::vector<ReadErrorRange> errors) {
        DeviceIdentity id = usb_identity(1ULL << 40);
        id.stable_id = std::move(stable_id);
        return build_image_checkpoint(id, 123456789012, kEmptySha, std::move(errors));
    };
    // The texts include quotes, a backslash, a tab, a newline, and the control bytes 0x01, 0x1f
    // and 0x7f. They also include bytes above 0x7f in well-formed UTF-8, and bytes such as 0xFF
    // that no UTF-8 contains. A range length of 2^33 needs more than 32 bits.
    const std::vector<ImageCheckpoint> cases = {
        build_image_checkpoint(usb_identity(8192), 0, kEmptySha, {}),
        sample_checkpoint(),
        with("session:usb:kestrel:stick:physical-drive-4294967294", {{0, 512, kIoText}}),
        with("usb:a b:\"quoted\":back\\slash", {{0, 512, "tab\there"}, {512, 512, "line\nfeed"}}),
        with("usb:\xED\x95\x9C\xEA\xB8\x80:stick", {{0, 512, "\x01\x1f\x7f control"}}),
        with("usb:bad\xFF\xC3utf8", {{4096, 1ULL << 33, "\xE2\x82"}}),
    };
    // One string is reused for every case, so write_checkpoint_file_text must replace its contents
    // rather than append to them.
    std::string kept;
    for (const ImageCheckpoint& c : cases) {
        SCOPED_TRACE(c.source_stable_id);
        // pretty_json of the serialized object is the reference that both builders must equal byte
        // for byte.
        const std::string expected = pretty_json(serialize_image_checkpoint(c));
        EXPECT_EQ(checkpoint_file_text(c), expected);
        write_checkpoint_file_text(c, kept);
        EXPECT_EQ(kept, expected);
    }
    // Writing the sample once sizes the buffer before its data pointer is recorded.
    write_checkpoint_file_text(sample_checkpoint(), kept);
    const char* storage = kept.data();
    for (std::uint64_t written = 0; written < 64; ++written) {
        ImageCheckpoint c = sample_checkpoint();
        // written << 20 runs from 0 to 66060288 (63 MiB), up to four digits longer than the
        // sample's 4096, and the buffer must still not be reallocated.
        c.bytes_written = written << 20;
        write_checkpoint_file_text(c, kept);
        EXPECT_EQ(kept.data(), storage);
    }
}

// A hostile file's long token or key is quoted only in part.
TEST(ImageCheckpoint, ErrorsQuoteOnlyAShortPieceOfTheFile) {
    const std::string good = serialize_image_checkpoint(sample_checkpoint()).dump();
    // A million-byte string value with no closing quote.
    const std::string huge(1'000'000, 'z');
    // A single leading 'a' shifts the three-byte characters that follow, up to a million bytes
    // with no closing quote.
    const std::string korean = [] {
        std::string k = "a"; // so that the cut falls inside a character
        while (k.size() < 1'000'000) k += "한";
        return k;
    }();
    // The inputs: an unclosed long string, a long string ended after a control byte, and the
    // unclosed multi-byte string.
    for (const std::string& text :
         {"{\"schema\":\"" + huge, "{\"schema\":\"" + huge + "\x01\"}",
          "{\"schema\":\"" + korean}) {
        const auto r = parse_image_checkpoint(text);
        ASSERT_FALSE(r);
        // A message under 500 bytes with an ellipsis shows only part of the token is quoted. Valid
        // UTF-8 shows the cut does not split a character.
        EXPECT_LT(r.error().size(), 500u) << r.error().substr(0, 200);
        EXPECT_NE(r.error().find("…"), std::string::npos) << r.error().substr(0, 200);
        EXPECT_TRUE(is_valid_utf8(r.error())) << r.error().substr(0, 200);
    }
}

} // namespace
} // namespace kestrel::core
