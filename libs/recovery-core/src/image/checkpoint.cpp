/*
 * Builds, seals, checks, writes as JSON and reads back the checkpoint of an imaging run: the
 * source it came from, how many bytes were written, the SHA-256 of that prefix and the unreadable
 * byte ranges. build_image_checkpoint fills the fields and seals them with
 * compute_checkpoint_sha256, and validate_image_checkpoint later repeats that digest and compares
 * it. add_read_error grows the error list as the run goes, and hash_partial_image_prefix feeds an
 * existing partial image into a running hash. parse_image_checkpoint only checks the JSON shape
 * and types through the event-driven CheckpointReader; the values and the seal are judged by
 * validate_image_checkpoint afterwards.
 */
#include "kestrel/core/checkpoint.hpp"

#include "kestrel/core/json_reader.hpp"

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace kestrel::core {

namespace {

// Feeds the low `width` bytes, least significant first, so each number takes a fixed number of
// bytes in the digest. For example, 0x0102 with width 4 gives 02 01 00 00.
void feed_le(platform::Sha256& state, std::uint64_t value, std::size_t width) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    state.update(std::span<const std::uint8_t>(bytes.data(), width));
}

// Exactly 64 hexadecimal characters, in upper or lower case; a digest of any other length or with
// other characters is refused.
bool is_hex_digest_text(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// `sum` is written only after the check passes, so it may be the same object as `a`, as
// add_read_error passes it. For example, a = max - 1 and b = 2 return false and leave `sum` as it
// was.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) {
        return false;
    }
    sum = a + b;
    return true;
}

} // namespace

// The digest is taken last, once every field it covers is set; `checkpoint_sha256` itself is not
// part of what it hashes.
ImageCheckpoint build_image_checkpoint(const DeviceIdentity& identity, std::uint64_t bytes_written,
                                       std::string image_prefix_sha256,
                                       std::vector<ReadErrorRange> read_errors) {
    ImageCheckpoint c;
    c.schema = std::string(image_checkpoint_schema);
    c.source_stable_id = identity.stable_id;
    c.source_capacity = identity.capacity_bytes;
    c.logical_sector_size = identity.logical_sector_size;
    c.bytes_written = bytes_written;
    c.image_prefix_sha256 = std::move(image_prefix_sha256);
    c.read_errors = std::move(read_errors);
    c.checkpoint_sha256 = compute_checkpoint_sha256(c);
    return c;
}

// The fields go in a fixed order, with integers at fixed widths and the number of ranges before
// the ranges. Changing this order or a width makes every checkpoint written before fail
// validate_image_checkpoint with a checksum mismatch.
std::string compute_checkpoint_sha256(const ImageCheckpoint& c) {
    platform::Sha256 state;
    state.update(c.schema);
    state.update(c.source_stable_id);
    feed_le(state, c.source_capacity, 8);
    feed_le(state, c.logical_sector_size, 4);
    feed_le(state, c.bytes_written, 8);
    state.update(c.image_prefix_sha256);
    feed_le(state, c.read_errors.size(), 8);
    for (const ReadErrorRange& r : c.read_errors) {
        feed_le(state, r.offset, 8);
        feed_le(state, r.length, 8);
        state.update(r.error);
    }
    return finish_sha256_hex(state);
}

// The identity and length checks come before the digest, so a checkpoint from another device or
// another partial image gets its own refusal text rather than a checksum mismatch.
Result<void, RecoveryError> validate_image_checkpoint(const ImageCheckpoint& c,
                                                      const DeviceIdentity& identity,
                                                      std::uint64_t partial_length) {
    const auto refuse = [](const char* text) {
        return err(RecoveryError::invalid_structure(text));
    };
    if (c.schema != image_checkpoint_schema) {
        return refuse("unsupported image checkpoint schema");
    }
    if (c.source_stable_id != identity.stable_id) {
        return refuse("image checkpoint source identity mismatch");
    }
    if (c.source_capacity != identity.capacity_bytes) {
        return refuse("image checkpoint source capacity mismatch");
    }
    if (c.logical_sector_size != identity.logical_sector_size) {
        return refuse("image checkpoint sector size mismatch");
    }
    if (c.bytes_written != partial_length) {
        return refuse("image checkpoint length does not match partial image");
    }
    if (!is_hex_digest_text(c.image_prefix_sha256)) {
        return refuse("image checkpoint contains an invalid prefix hash");
    }
    const std::uint64_t sector = identity.logical_sector_size;
    std::uint64_t previous_end = 0;
    // Ranges must be non-empty, start and end on a sector boundary, lie within `bytes_written`,
    // and be in ascending order without overlap. Touching is allowed. With 512-byte sectors,
    // {0,512} then {512,1024} pass, while {0,512} then {256,512} are refused. A zero sector size
    // refuses any range but lets an empty list through.
    for (const ReadErrorRange& r : c.read_errors) {
        std::uint64_t end = 0;
        // An end past 2^64 is reported as an overflow rather than as a bad range.
        if (!checked_add(r.offset, r.length, end)) {
            return err(RecoveryError::byte_range_overflow());
        }
        if (sector == 0 || r.length == 0 || r.offset % sector != 0 || end > c.bytes_written ||
            r.offset < previous_end || r.length % sector != 0) {
            return refuse("image checkpoint contains an invalid read-error range");
        }
        previous_end = end;
    }
    if (c.checkpoint_sha256 != compute_checkpoint_sha256(c)) {
        return err(RecoveryError::checksum_mismatch("image checkpoint"));
    }
    return Ok{};
}

// Extends the last range when the new one starts where it ends and has the same error text. For
// example, {4096,512,"x"} plus (4608,512,"x") gives {4096,1024,"x"}. Otherwise the range is
// appended as given, with no sorting or overlap check, so only ranges added in ascending order
// pass validate_image_checkpoint.
Result<void, RecoveryError> add_read_error(std::vector<ReadErrorRange>& list, std::uint64_t offset,
                                           std::uint64_t length, std::string_view error) {
    if (!list.empty()) {
        ReadErrorRange& last = list.back();
        std::uint64_t end = 0;
        if (!checked_add(last.offset, last.length, end)) {
            return err(RecoveryError::byte_range_overflow());
        }
        if (offset == end && error == last.error) {
            if (!checked_add(last.length, length, last.length)) {
                return err(RecoveryError::byte_range_overflow());
            }
            return Ok{};
        }
    }
    list.push_back(ReadErrorRange{offset, length, std::string(error)});
    return Ok{};
}

// Reads from offset 0 in pieces of at most 1 MiB through one reused buffer: 2.5 MiB takes reads of
// 1, 1 and 0.5 MiB, while a length of 0 reads nothing. The state is left unfinished so the caller
// can go on feeding it or pass it to finish_sha256_hex.
Result<void, RecoveryError> hash_partial_image_prefix(platform::File& image, std::uint64_t length,
                                                      platform::Sha256& state) {
    constexpr std::uint64_t kPiece = 1048576;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length < kPiece ? length : kPiece));
    std::uint64_t position = 0;
    while (position < length) {
        const std::uint64_t left = length - position;
        const auto n = static_cast<std::size_t>(left < kPiece ? left : kPiece);
        const std::span<std::uint8_t> piece(buffer.data(), n);
        auto got = image.read_at(position, piece);
        if (!got) {
            return err(RecoveryError::io(std::move(got).error()));
        }
        // A short read fails as an unexpected end of file, since hashing fewer bytes would
        // describe a different prefix.
        if (*got != n) {
            return err(RecoveryError::io(
                IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
        }
        state.update(piece);
        position += n;
    }
    return Ok{};
}

std::string finish_sha256_hex(const platform::Sha256& state) {
    return platform::to_hex(state.finish_copy());
}

// ordered_json keeps the insertion order, so the keys come out in the order written here.
nlohmann::ordered_json serialize_read_error_range(const ReadErrorRange& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["offset"] = r.offset;
    out["length"] = r.length;
    out["error"] = r.error;
    return out;
}

nlohmann::ordered_json serialize_read_error_ranges(const std::vector<ReadErrorRange>& ranges) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ReadErrorRange& r : ranges) {
        out.push_back(serialize_read_error_range(r));
    }
    return out;
}

// Same member order as kCheckpointNames and write_checkpoint_file_text.
nlohmann::ordered_json serialize_image_checkpoint(const ImageCheckpoint& c) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema"] = c.schema;
    out["source_stable_id"] = c.source_stable_id;
    out["source_capacity"] = c.source_capacity;
    out["logical_sector_size"] = c.logical_sector_size;
    out["bytes_written"] = c.bytes_written;
    out["image_prefix_sha256"] = c.image_prefix_sha256;
    out["read_errors"] = serialize_read_error_ranges(c.read_errors);
    out["checkpoint_sha256"] = c.checkpoint_sha256;
    return out;
}

namespace {

// Reads one checkpoint object event by event, so that a missing or repeated member is an error
// (a DOM parse would keep only the last of two equal keys).
class CheckpointReader {
  public:
    using json = nlohmann::json;

    // Null, boolean and binary values all become Type::Other: a known member given one fails its
    // type check, and an unknown member ignores it.
    bool null() { return scalar(Scalar{Type::Other, {}, 0}); }
    bool boolean(bool) { return scalar(Scalar{Type::Other, {}, 0}); }
    bool number_integer(json::number_integer_t v) { return scalar(Scalar::integer(v)); }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar(Scalar{Type::Unsigned, {}, v});
    }
    // Any float, even 1.0, fails as "expected a non-negative integer".
    bool number_float(json::number_float_t, const json::string_t&) {
        return scalar(Scalar{Type::Float, {}, 0});
    }
    bool string(json::string_t& v) { return scalar(Scalar{Type::String, std::move(v), 0}); }
    bool binary(json::binary_t&) { return scalar(Scalar{Type::Other, {}, 0}); }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    // Keys inside a skipped value are ignored. Otherwise the name is claimed in the member list of
    // the current object, and the index it gets says which field the next value fills; an unknown
    // name leaves `pending_` negative, which start then skips and scalar ignores.
    bool key(json::string_t& name) {
        if (skip_depth_ > 0) {
            return true;
        }
        const bool range = where_ == Where::Range;
        auto claimed = claim_json_member(name, range ? kRangeNames : kCheckpointNames,
                                         range ? range_seen_ : seen_);
        if (!claimed) {
            return fail(std::move(claimed).error());
        }
        pending_ = *claimed;
        return true;
    }
    // Syntax errors go through fail like any other, so the first message found is kept.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(json_library_error_text(ex));
    }

    bool done() const { return where_ == Where::Done; }
    const std::string& error() const { return error_; }
    ImageCheckpoint take() { return std::move(checkpoint_); }

  private:
    // The reader moves Top → Checkpoint, then between ReadErrors and Range for the error array,
    // back to Checkpoint, and finally Done.
    enum class Where { Top, Checkpoint, ReadErrors, Range, Done };
    using Scalar = JsonScalar;
    using Type = JsonScalar::Type;
    // Member indexes; read_errors (6) is the one array.
    static constexpr std::array<const char*, 8> kCheckpointNames = {
        "schema",        "source_stable_id",    "source_capacity", "logical_sector_size",
        "bytes_written", "image_prefix_sha256", "read_errors",     "checkpoint_sha256"};
    // Padded with nulls to the same eight entries as kCheckpointNames, so both lists and both seen
    // arrays have one type.
    static constexpr std::array<const char*, 8> kRangeNames = {
        "offset", "length", "error", nullptr, nullptr, nullptr, nullptr, nullptr};
    static constexpr int kReadErrors = 6;

    // Only the first message is kept, and returning false makes the library stop parsing at that
    // event.
    bool fail(std::string text) {
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }

    bool expect_string(const Scalar& v, const char* name, std::string& out) {
        if (v.type != Type::String) {
            return fail(std::string("invalid type for `") + name + "`: expected a string");
        }
        out = v.text;
        return true;
    }
    // Range is checked before type. A negative value and 2^32 for `logical_sector_size` are both
    // "out of range", while a string or float is "expected a non-negative integer".
    bool expect_number(const Scalar& v, const char* name, std::uint64_t max, std::uint64_t& out) {
        if (v.type == Type::Negative || (v.type == Type::Unsigned && v.number > max)) {
            return fail(std::string("invalid value for `") + name + "`: out of range");
        }
        if (v.type != Type::Unsigned) {
            return fail(std::string("invalid type for `") + name +
                        "`: expected a non-negative integer");
        }
        out = v.number;
        return true;
    }

    // Puts a value into the field chosen by the last key. `pending_` is not cleared after a value,
    // which works because every object member has a key before its value.
    bool scalar(const Scalar& v) {
        if (skip_depth_ > 0) {
            return true;
        }
        constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
        switch (where_) {
        case Where::Checkpoint: {
            ImageCheckpoint& c = checkpoint_;
            std::uint64_t n = 0;
            switch (pending_) {
            case 0:
                return expect_string(v, "schema", c.schema);
            case 1:
                return expect_string(v, "source_stable_id", c.source_stable_id);
            case 2:
                return expect_number(v, "source_capacity", u64, c.source_capacity);
            case 3:
                if (!expect_number(v, "logical_sector_size",
                                   std::numeric_limits<std::uint32_t>::max(), n)) {
                    return false;
                }
                c.logical_sector_size = static_cast<std::uint32_t>(n);
                return true;
            case 4:
                return expect_number(v, "bytes_written", u64, c.bytes_written);
            case 5:
                return expect_string(v, "image_prefix_sha256", c.image_prefix_sha256);
            case kReadErrors:
                // `read_errors` given as a single value rather than an array is refused.
                return fail("invalid type for `read_errors`: expected an array");
            case 7:
                return expect_string(v, "checkpoint_sha256", c.checkpoint_sha256);
            default:
                // Values of unknown members are accepted and dropped.
                return true; // unknown member
            }
        }
        case Where::Range:
            switch (pending_) {
            case 0:
                return expect_number(v, "offset", u64, range_.offset);
            case 1:
                return expect_number(v, "length", u64, range_.length);
            case 2:
                return expect_string(v, "error", range_.error);
            default:
                return true;
            }
        case Where::ReadErrors:
            return fail("invalid type in `read_errors`: expected a range object");
        case Where::Top:
        case Where::Done:
            break;
        }
        // Reached by a document that is a bare value rather than an object.
        return fail("invalid type: expected an image checkpoint object");
    }

    // An object or array at Top, or in the read-error array, moves the state forward. Anywhere
    // else it is the value of the member just named.
    bool start(bool object) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        switch (where_) {
        case Where::Top:
            if (!object) {
                break;
            }
            where_ = Where::Checkpoint;
            return true;
        case Where::Checkpoint:
            if (pending_ == kReadErrors) {
                if (object) {
                    return fail("invalid type for `read_errors`: expected an array");
                }
                where_ = Where::ReadErrors;
                return true;
            }
            // An unknown member holding an object or array is skipped whole: skip_depth_ counts
            // nesting until its matching end.
            if (pending_ < 0) {
                skip_depth_ = 1;
                return true;
            }
            // A known scalar member given an object or array is reported as the wrong type through
            // scalar.
            return scalar(Scalar{Type::Other, {}, 0});
        case Where::ReadErrors:
            if (!object) {
                return fail("invalid type in `read_errors`: expected a range object");
            }
            where_ = Where::Range;
            // Each range starts with empty fields and its own seen flags, so a missing or repeated
            // member is caught per range.
            range_ = ReadErrorRange{};
            range_seen_ = {};
            return true;
        case Where::Range:
            if (pending_ < 0) {
                skip_depth_ = 1;
                return true;
            }
            return scalar(Scalar{Type::Other, {}, 0});
        case Where::Done:
            break;
        }
        return fail("invalid type: expected an image checkpoint object");
    }

    bool end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        switch (where_) {
        case Where::Checkpoint:
            // Closing the checkpoint object requires all eight members to have been seen.
            if (auto missing = missing_json_member(kCheckpointNames, seen_)) {
                return fail(std::move(*missing));
            }
            where_ = Where::Done;
            return true;
        case Where::ReadErrors:
            where_ = Where::Checkpoint;
            // Leaves no member pending, so nothing after the array is taken as a value of
            // `read_errors`.
            pending_ = -1;
            return true;
        case Where::Range:
            if (auto missing = missing_json_member(kRangeNames, range_seen_)) {
                return fail(std::move(*missing));
            }
            // A range is added only once it has all three members.
            checkpoint_.read_errors.push_back(std::move(range_));
            where_ = Where::ReadErrors;
            return true;
        case Where::Top:
        case Where::Done:
            break;
        }
        // An end at Top or after the checkpoint object has no matching start.
        return fail("unbalanced JSON");
    }

    Where where_ = Where::Top;
    // Index of the member whose value comes next, or -1 when none or unknown.
    int pending_ = -1;
    // Depth within an ignored value; while above zero, every event is passed over.
    int skip_depth_ = 0;
    std::array<bool, 8> seen_{};
    std::array<bool, 8> range_seen_{};
    ReadErrorRange range_;
    ImageCheckpoint checkpoint_;
    std::string error_;
};

} // namespace

// Gives the fields as read, without checking their values against each other or the digest;
// validate_image_checkpoint does that.
Result<ImageCheckpoint, std::string> parse_image_checkpoint(std::string_view bytes) {
    CheckpointReader reader;
    KESTREL_TRY_VOID(read_json_events(bytes, reader));
    return reader.take();
}

} // namespace kestrel::core
