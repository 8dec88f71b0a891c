/*
 * Saves and loads scan sessions: JSON files with the image's identity, the selection, the filter
 * text, the scans, and the scans' candidate count and fingerprint. Saving sorts the scans,
 * computes count and fingerprint from the tree, writes head and scans as one text into a newly
 * created file, and hashes the bytes read back. Loading builds no scans tree: SessionReader walks
 * parser events, keeps the head fields and feeds the scans to ScansDigest, which recounts
 * candidates and recomputes the fingerprint. It takes a second pass only when an object's keys
 * arrive out of order, and the results are checked against the stored values and the image on
 * disk.
 */
#include "session.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/json_reader.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <system_error>

namespace kestrel::app {

namespace fs = std::filesystem;
using core::platform::path_text;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// The scans of a real scan nest five levels deep; a cap keeps hostile nesting from exhausting
// the stack of the recursive writer and copier.
constexpr std::size_t max_json_depth = 128;
// Shared text for times before the epoch, used by seconds_now and unix_millis_of.
constexpr const char* clock_before_epoch = "second time provided was later than self";

// Fills the "{}" of the format with the limit as session_size_text renders it; each format passed
// here holds exactly one.
std::string size_limit_text(const char* format) {
    std::string text(format);
    text.replace(text.find("{}"), 2, session_size_text(session_byte_limit));
    return text;
}

// Folds only A to Z, so bytes of non-ASCII characters compare exactly in same_path_text.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Feeds the value as eight little-endian bytes, lowest first: 258 goes in as 02 01 00 00 00 00 00
// 00.
void feed_le64(core::platform::Sha256& state, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    state.update(bytes);
}

// Turns the platform error into its text, so callers can use KESTREL_TRY with string errors.
Result<FileMetadata, std::string> metadata_of(const fs::path& path) {
    auto metadata = file_metadata(path);
    if (!metadata) {
        return err(metadata.error().text());
    }
    return *metadata;
}

// At most `limit` bytes from the start of the file, whatever its length said before.
Result<std::string, std::string> read_at_most(const fs::path& path, std::uint64_t expected,
                                              std::uint64_t limit) {
    auto file = core::platform::File::open_read(path);
    if (!file) {
        return err(file.error().text());
    }
    // The buffer starts one byte past the expected length, capped at the limit, so a file that did
    // not grow fills it only partly and the first read ends the loop. Example: expected 1000 with
    // a large limit gives 1001 bytes, and a read of 1000 stops.
    std::string bytes(static_cast<std::size_t>(std::min(expected + 1, limit)), '\0');
    std::uint64_t done = 0;
    for (;;) {
        auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
        // Reads at offset `done` into the unfilled tail; a read that returns less than asked is
        // taken as the end of the file.
        auto got = file->read_at(done, std::span(data + done, bytes.size() - done));
        if (!got) {
            return err(got.error().text());
        }
        done += *got;
        // Stops on a short read, or once the buffer has reached the limit even if the file holds
        // more; the caller then sees exactly `limit` bytes and can tell the file was too large.
        if (done < bytes.size() || bytes.size() >= limit) {
            break;
        }
        // The file grew since its length was taken.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit)));
    }
    // Drops the unread tail, so the returned length is what was actually read.
    bytes.resize(static_cast<std::size_t>(done));
    return bytes;
}

// Builds the generic value of "scans" from reader events.
class ValueBuilder {
  public:
    // A scalar becomes the root when nothing is open; otherwise it goes into the innermost open
    // container.
    void value(nlohmann::json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else {
            place(std::move(v));
        }
    }
    // Places the container, then pushes a pointer to it. The pointers stay valid because only the
    // innermost container changes while it is open, and its parents are not touched again until it
    // closes.
    void start(nlohmann::json container) {
        if (stack_.empty()) {
            root_ = std::move(container);
            stack_.push_back(&root_);
        } else {
            stack_.push_back(place(std::move(container)));
        }
    }
    // True when the outermost container closed.
    bool end() {
        stack_.pop_back();
        return stack_.empty();
    }
    void key(std::string name) { key_ = std::move(name); }
    nlohmann::json take() { return std::move(root_); }

  private:
    // A later equal key replaces the earlier value, as a generic map does.
    nlohmann::json* place(nlohmann::json v) {
        nlohmann::json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // In an object the slot is keyed by key_, the last name passed to key(). Nested keys
        // overwrite key_ later, but this container's slot has already been placed.
        nlohmann::json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    nlohmann::json root_;
    std::vector<nlohmann::json*> stack_;
    std::string key_;
};

// What a load keeps of "scans", read event by event without a tree: the candidate count (with
// the errors `count_session_candidates` gives, first one first) and the fingerprint, the SHA-256
// of the compact text with every object's members in ascending key order (a later equal key
// replacing the earlier one). In its first pass the text goes to the digest as it is read,
// which holds while every object arrives in that order, as written ones do; an object out of
// order asks for a second pass, which keeps each object's text until it closes.
class ScansDigest {
  public:
    // Stream hashes the text as it goes; Reorder also keeps each object's member positions, so it
    // can sort them when the object closes.
    enum class Pass { Stream, Reorder };
    // budget caps the bytes of text_ plus the bookkeeping held for members.
    ScansDigest(Pass pass, std::uint64_t budget) : pass_(pass), budget_(budget) {}

    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(v ? "true" : "false"); }
    // The number as the compact writer writes it.
    bool number(const std::string& text) { return scalar(text); }
    bool string(std::string_view v) { return scalar(v, true); }
    // Counts the container as a value of its parent and records where its bracket sits in text_,
    // which reorder cuts back to.
    bool start(bool object) {
        if (!begin_value(true)) {
            return false;
        }
        // An object at the top is recorded as a structure error, but the walk goes on; only the
        // first such error is kept.
        if (frames_.empty() && object) {
            structure("세션 스캔 결과가 배열이 아닙니다.");
        }
        Frame frame;
        frame.object = object;
        frame.start = text_.size();
        frame.level = frames_.size();
        emit(object ? "{" : "[");
        frames_.push_back(std::move(frame));
        return true;
    }
    // The last member's end is fixed before any reorder, then the bracket follows. The level
    // decides what the close means: a scan at level 1, or a member value of a scan at level 2.
    bool end() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.object) {
            close_member(frame);
            if (!frame.in_order && pass_ == Pass::Reorder) {
                reorder(frame);
            }
        }
        emit(frame.object ? "}" : "]");
        if (frame.level == 1) {
            close_scan(frame);
        } else if (frame.level == 2) {
            // An array member reports its element count, while an object member reports none, so a
            // "candidates" object does not count.
            member_of_scan(frame.object ? std::nullopt
                                        : std::optional<std::uint64_t>(frame.elements));
        }
        return end_value();
    }
    bool key(std::string& name) {
        Frame& frame = frames_.back();
        close_member(frame);
        if (frame.members_seen != 0) {
            emit(",");
        }
        // A key not strictly greater than the previous one breaks the order. "b" after "a" keeps
        // it, but "a" after "b" or "a" after "a" does not, and the whole digest then needs the
        // second pass.
        if (frame.members_seen != 0 && !(frame.last_key < name)) {
            frame.in_order = false;
            reorder_needed_ = true;
        }
        ++frame.members_seen;
        if (pass_ == Pass::Reorder) {
            // Reorder records each member's key and start offset; held_ charges that bookkeeping
            // to the budget alongside text_.
            held_ += sizeof(Member) + name.size();
            frame.members.push_back(Member{name, text_.size(), 0});
        }
        escaped(name);
        emit(":");
        // Only scan objects track whether the current member is "candidates"; any later key resets
        // the flag.
        if (frame.level == 1) {
            frame.candidates_key = name == "candidates";
        }
        frame.last_key = std::move(name);
        return within_budget();
    }

    bool reorder_needed() const { return reorder_needed_; }
    const std::optional<std::string>& structure_error() const { return structure_error_; }
    std::uint64_t candidate_count() const { return count_; }
    const std::string& budget_error() const { return budget_error_; }
    // Flushes the last buffered text so the digest covers everything emitted.
    std::string fingerprint() {
        flush();
        return core::platform::to_hex(sha_.finish_copy());
    }

  private:
    struct Member {
        std::string key;
        std::size_t begin = 0; // of `"key":value` in text_
        std::size_t end = 0;
    };
    struct Frame {
        bool object = false;
        std::size_t start = 0; // of the opening bracket in text_
        std::size_t level = 0; // 0 for "scans" itself
        std::size_t elements = 0;
        std::size_t members_seen = 0;
        bool in_order = true;
        std::string last_key;
        std::vector<Member> members; // second pass only
        // A scan (level 1): its last "candidates" member and whether that was an array.
        bool candidates_key = false;
        std::optional<std::uint64_t> candidates;
    };

    // A scalar counts as a value of its parent and is written as compact JSON. It also tells a
    // scan that its current member is not an array.
    bool scalar(std::string_view text, bool quoted = false) {
        if (!begin_value(false)) {
            return false;
        }
        if (quoted) {
            escaped(text);
        } else {
            emit(text);
        }
        member_of_scan(std::nullopt);
        return end_value();
    }

    // A member of a scan has its value: the element count when it was an array.
    void member_of_scan(std::optional<std::uint64_t> array_elements) {
        // frames_ holds exactly the scans array and one scan when the value just finished was a
        // direct member of that scan.
        if (frames_.size() == 2 && frames_[1].object && frames_[1].candidates_key) {
            frames_[1].candidates = array_elements;
        }
    }

    // Writes the comma between array elements (object commas come from key()) and checks
    // placement. A scalar at the top, or a non-container element of scans, is a structure error.
    bool begin_value(bool container) {
        if (frames_.empty()) {
            if (!container) {
                structure("세션 스캔 결과가 배열이 아닙니다.");
            }
            return true;
        }
        Frame& frame = frames_.back();
        if (!frame.object && frame.elements++ != 0) {
            emit(",");
        }
        if (frames_.size() == 1 && !container) {
            structure("세션의 후보 목록 형식이 올바르지 않습니다."); // a scan that is no object
        }
        return true;
    }
    bool end_value() {
        // Stream flushes whenever 64 KiB have gathered, since its text never moves.
        if (pass_ == Pass::Stream) {
            maybe_stream_flush();
        } else if (frames_.empty() || (frames_.size() == 1 && !frames_[0].object)) {
            flush(); // no open object can move this text any more
        }
        return within_budget();
    }

    // A member's end stays 0 until set here. A real end is never 0, because the opening brace
    // always precedes the member in text_.
    void close_member(Frame& frame) {
        if (pass_ == Pass::Reorder && !frame.members.empty() && frame.members.back().end == 0) {
            frame.members.back().end = text_.size();
        }
    }

    // Called once a scan closed: a candidates array that was its last "candidates" counts.
    void close_scan(const Frame& frame) {
        // A scan must be an object whose last "candidates" member was an array. A missing, scalar
        // or object member gives the same error text as count_session_candidates.
        if (!frame.object || !frame.candidates) {
            structure("세션의 후보 목록 형식이 올바르지 않습니다.");
            return;
        }
        // If adding would pass the 64-bit maximum, the error is recorded and the total stays as it
        // was.
        if (count_ > u64_max - *frame.candidates) {
            structure("세션 후보 개수가 범위를 초과했습니다.");
            return;
        }
        count_ += *frame.candidates;
    }

    void structure(const char* text) {
        if (!structure_error_) {
            structure_error_ = text;
        }
    }

    // The object's members in key order, the last of equal keys kept.
    void reorder(Frame& frame) {
        // stable_sort keeps equal keys in arrival order, and the loop skips every member whose
        // successor has the same key. Example: b=1, a=2, b=3 sort to a=2, b=1, b=3, and the
        // rebuilt text is {"a":2,"b":3}.
        std::stable_sort(frame.members.begin(), frame.members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        std::string sorted = "{";
        bool first = true;
        for (std::size_t i = 0; i < frame.members.size(); ++i) {
            if (i + 1 < frame.members.size() && frame.members[i + 1].key == frame.members[i].key) {
                continue;
            }
            const Member& m = frame.members[i];
            if (!first) {
                sorted += ',';
            }
            first = false;
            // Each member's text already holds its key, colon and compact value, so joining with
            // commas rebuilds the object.
            sorted.append(text_, m.begin, m.end - m.begin);
        }
        // Releases the bookkeeping charged in key().
        for (const Member& m : frame.members) {
            held_ -= sizeof(Member) + m.key.size();
        }
        // Cuts text_ back to the opening brace and puts the sorted form in its place; end() then
        // adds the closing brace.
        text_.resize(frame.start);
        text_ += sorted;
    }

    void emit(std::string_view piece) {
        if (stopped()) {
            return;
        }
        text_.append(piece);
    }
    void escaped(std::string_view v) {
        static constexpr char hex[] = "0123456789abcdef";
        emit("\"");
        std::size_t plain = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const auto c = static_cast<unsigned char>(v[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            // Plain bytes between escapes go out as one run instead of character by character.
            emit_plain(v.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
            case '"':
                emit("\\\"");
                break;
            case '\\':
                emit("\\\\");
                break;
            case '\b':
                emit("\\b");
                break;
            case '\f':
                emit("\\f");
                break;
            case '\n':
                emit("\\n");
                break;
            case '\r':
                emit("\\r");
                break;
            case '\t':
                emit("\\t");
                break;
            default: {
                const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                emit(std::string_view(code, sizeof code));
            }
            }
            maybe_stream_flush();
        }
        emit_plain(v.substr(plain));
        emit("\"");
    }
    // A long run goes out in pieces, so that the first pass holds no second copy of it.
    void emit_plain(std::string_view run) {
        // Example: a 150 KiB run goes out as 64, 64 and 22 KiB pieces, each flushed in the first
        // pass before the next is appended.
        for (std::size_t at = 0; at < run.size(); at += flush_bytes) {
            emit(run.substr(at, std::min<std::size_t>(flush_bytes, run.size() - at)));
            maybe_stream_flush();
        }
    }
    void maybe_stream_flush() {
        if (pass_ == Pass::Stream && text_.size() >= flush_bytes) {
            flush();
        }
    }

    // True once the first pass has met an object out of order. Its digest is then abandoned, so
    // emit and flush stop working, and the second pass recomputes everything.
    bool stopped() const { return pass_ == Pass::Stream && reorder_needed_; }

    // Only the second pass keeps positions in text_, and it flushes only when no object is open.
    void flush() {
        if (!stopped()) {
            sha_.update(text_);
        }
        text_.clear();
    }

    bool within_budget() {
        // Checked after each value and key. A false return ends the parse through the reader's
        // fail, which reports budget_error_.
        if (text_.size() + held_ > budget_) {
            budget_error_ = "scan results too large to check";
            return false;
        }
        return true;
    }

    static constexpr std::size_t flush_bytes = 64 * 1024;
    Pass pass_;
    std::uint64_t budget_;
    // Bytes charged for the keys and Member records that the second pass holds.
    std::uint64_t held_ = 0;
    std::vector<Frame> frames_;
    std::string text_;
    core::platform::Sha256 sha_;
    bool reorder_needed_ = false;
    std::optional<std::string> structure_error_;
    std::uint64_t count_ = 0;
    std::string budget_error_;
};

// Reads the document event by event, so that a missing or repeated member is an error (a DOM
// parse would keep only the last of two equal keys).
class SessionReader {
  public:
    using json = nlohmann::json;

    // `tree` receives "scans" as a generic value when given; the digest always reads it.
    SessionReader(ValueBuilder* tree, ScansDigest::Pass pass, std::uint64_t budget)
        : tree_(tree), digest_(pass, budget) {}

    // Each event either goes to the scans (the digest, and the tree when there is one) or becomes
    // a scalar of the head. For the head only the type matters, plus the value for strings and
    // unsigned numbers.
    bool null() {
        return in_scans_ ? in_scans(digest_.null(), json(nullptr))
                         : scalar(Scalar{Type::Other, {}, 0}, json(nullptr));
    }
    bool boolean(bool v) {
        return in_scans_ ? in_scans(digest_.boolean(v), json(v))
                         : scalar(Scalar{Type::Other, {}, 0}, json(v));
    }
    bool number_integer(json::number_integer_t v) {
        return in_scans_ ? in_scans(digest_.number(std::to_string(v)), json(v))
                         : scalar(Scalar::integer(v), json(v));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return in_scans_ ? in_scans(digest_.number(std::to_string(v)), json(v))
                         : scalar(Scalar{Type::Unsigned, {}, v}, json(v));
    }
    // The float is digested as the library's dump text for that value.
    bool number_float(json::number_float_t v, const json::string_t&) {
        return in_scans_ ? in_scans(digest_.number(json(v).dump()), json(v))
                         : scalar(Scalar{Type::Float, {}, 0}, json(v));
    }
    // The string moves into the tree only when one is built; without a tree the empty json is
    // discarded.
    bool string(json::string_t& v) {
        if (in_scans_) {
            const bool ok = digest_.string(v);
            return in_scans(ok, tree_ != nullptr ? json(std::move(v)) : json());
        }
        return scalar(Scalar{Type::String, std::move(v), 0}, json());
    }
    bool binary(json::binary_t&) { return fail("invalid type: binary value"); }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    // Keys inside scans go to both consumers, and keys inside a skipped unknown member are
    // ignored. A head key must be claimed, which sets field_ to what claim_json_member returns.
    bool key(json::string_t& name) {
        if (in_scans_) {
            if (tree_ != nullptr) {
                tree_->key(name);
            }
            return digest_.key(name) || fail(digest_.budget_error());
        }
        if (skip_depth_ > 0) {
            return true;
        }
        auto claimed = core::claim_json_member(name, field_names, seen_);
        if (!claimed) {
            return fail(std::move(claimed).error());
        }
        field_ = *claimed;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string text = core::json_library_error_text(ex);
        if (where_ == Where::Done) {
            // Only white space may follow the document.
            const auto at = text.find(" at line ");
            const auto colon = text.find(':', at == std::string::npos ? 0 : at);
            std::string position;
            if (at != std::string::npos && colon != std::string::npos) {
                position = text.substr(at, colon - at);
                if (const auto comma = position.find(", column"); comma != std::string::npos) {
                    position.erase(comma, 1);
                }
            }
            return fail("trailing characters" + position);
        }
        return fail(std::move(text));
    }

    bool done() const { return where_ == Where::Done; }
    const std::string& error() const { return error_; }
    // Without a tree the scans of the returned document are not filled; the load never needs them.
    ScanSessionDocument take() {
        if (tree_ != nullptr) {
            document_.scans = tree_->take();
        }
        return std::move(document_);
    }
    ScansDigest& digest() { return digest_; }

  private:
    enum class Where { Top, Object, Array, SelectedIds, Done };
    using Scalar = core::JsonScalar;
    using Type = core::JsonScalar::Type;
    // Order matters twice: the array form takes its values in this order, and selected_ids_field
    // and scans_field index into it.
    static constexpr std::array<const char*, 13> field_names = {"schema",
                                                                "product_version",
                                                                "saved_at_unix_seconds",
                                                                "image_path",
                                                                "image_bytes",
                                                                "image_modified_unix_millis",
                                                                "image_sample_sha256",
                                                                "scan_capacity",
                                                                "scan_sha256",
                                                                "candidate_count",
                                                                "selected_ids",
                                                                "filter_text",
                                                                "scans"};
    static constexpr int selected_ids_field = 10;
    static constexpr int scans_field = 12;

    // Keeps only the first error, so the reported text is the first cause met.
    bool fail(std::string text) {
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }
    // A budget overrun is the only false return of the digest; its structure errors are collected
    // and read after the parse.
    bool in_scans(bool ok, json generic) {
        if (tree_ != nullptr) {
            tree_->value(std::move(generic));
        }
        return ok || fail(digest_.budget_error());
    }
    bool wrong_type(const char* expected) {
        return fail(std::string("invalid type for `") + field_names[field_index()] +
                    "`: expected " + expected);
    }
    std::size_t field_index() const { return static_cast<std::size_t>(field_); }

    bool expect_string(Scalar& v, std::string& out) {
        if (v.type != Type::String) {
            return wrong_type("a string");
        }
        out = std::move(v.text);
        return true;
    }
    // Any type other than Unsigned is refused here, floats included.
    bool expect_number(const Scalar& v, std::uint64_t& out) {
        if (v.type != Type::Unsigned) {
            return wrong_type("a non-negative integer within 64 bits");
        }
        out = v.number;
        return true;
    }

    // In the array form the value's place names its member.
    bool next_array_field() {
        if (elements_ == field_names.size()) {
            return fail("trailing characters");
        }
        field_ = static_cast<int>(elements_++);
        seen_[field_index()] = true;
        return true;
    }

    // Routes one head value by field_. Containers reach here with type Other, so a container where
    // a scalar belongs is a type error.
    bool member(Scalar v, json generic) {
        ScanSessionDocument& d = document_;
        switch (field_) {
        case 0:
            return expect_string(v, d.schema);
        case 1:
            return expect_string(v, d.product_version);
        case 2:
            return expect_number(v, d.saved_at_unix_seconds);
        case 3: {
            std::string text;
            if (!expect_string(v, text)) {
                return false;
            }
            d.image_path = core::platform::path_from_text(text);
            return true;
        }
        case 4:
            return expect_number(v, d.image_bytes);
        case 5:
            return expect_number(v, d.image_modified_unix_millis);
        case 6:
            return expect_string(v, d.image_sample_sha256);
        case 7:
            return expect_number(v, d.scan_capacity);
        case 8:
            return expect_string(v, d.scan_sha256);
        case 9:
            return expect_number(v, d.candidate_count);
        case selected_ids_field:
            // A scalar where the id list belongs; an array never reaches here.
            return wrong_type("an array of strings");
        case 11:
            return expect_string(v, d.filter_text);
        case scans_field:
            // A scans value that is not an array still goes to the digest as a value at the top.
            // The digest records the not-an-array error that count_session_candidates would give.
            if (v.type == Type::String) {
                generic = json(std::move(v.text));
            }
            return in_scans(digest_.null(), std::move(generic)); // no array: the digest says so
        default:
            return true; // an unknown member
        }
    }

    bool scalar(Scalar v, json generic) {
        if (skip_depth_ > 0) {
            return true;
        }
        switch (where_) {
        case Where::Object:
            return member(std::move(v), std::move(generic));
        case Where::Array:
            return next_array_field() && member(std::move(v), std::move(generic));
        case Where::SelectedIds:
            if (v.type != Type::String) {
                return wrong_type("an array of strings");
            }
            // Counted past the limit, but not kept: the load refuses the list anyway.
            if (document_.selected_ids.size() <= session_selected_id_limit) {
                document_.selected_ids.push_back(std::move(v.text));
            }
            return true;
        case Where::Top:
        case Where::Done:
            break;
        }
        return fail("invalid type: expected a scan session object");
    }

    bool start(bool object) {
        // depth_ counts every open container, skipped or not, so the cap holds across the whole
        // document.
        if (++depth_ >= max_json_depth) {
            return fail("recursion limit exceeded");
        }
        if (in_scans_) {
            ++scans_depth_;
            return start_in_scans(object);
        }
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        switch (where_) {
        case Where::Top:
            // The top value picks the form: an object with named members, or an array with
            // positional ones.
            where_ = object ? Where::Object : Where::Array;
            return true;
        case Where::Array:
            if (!next_array_field()) {
                return false;
            }
            [[fallthrough]];
        case Where::Object:
            if (field_ == scans_field) {
                in_scans_ = true;
                scans_depth_ = 1;
                return start_in_scans(object);
            }
            // Only an array enters the id list; an object for selected_ids goes on to member and
            // is a type error there.
            if (field_ == selected_ids_field && !object) {
                where_before_ids_ = where_;
                where_ = Where::SelectedIds;
                return true;
            }
            // A negative field_ marks a member that claim_json_member mapped to no field. Its
            // container is skipped whole, and skip_depth_ counts the nesting so the matching end
            // returns to the head.
            if (field_ < 0) {
                skip_depth_ = 1;
                return true;
            }
            return member(Scalar{Type::Other, {}, 0}, json());
        case Where::SelectedIds:
            return wrong_type("an array of strings");
        case Where::Done:
            break;
        }
        return fail("invalid type: expected a scan session object");
    }

    bool start_in_scans(bool object) {
        if (tree_ != nullptr) {
            tree_->start(object ? json::object() : json::array());
        }
        return digest_.start(object) || fail(digest_.budget_error());
    }

    bool end() {
        --depth_;
        if (in_scans_) {
            if (tree_ != nullptr) {
                tree_->end();
            }
            // in_scans_ clears when the closing bracket of scans itself arrives.
            in_scans_ = --scans_depth_ != 0;
            return digest_.end() || fail(digest_.budget_error());
        }
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        switch (where_) {
        case Where::Object:
            // The head object closed; missing_json_member reports any field that was never
            // claimed.
            if (auto missing = core::missing_json_member(field_names, seen_)) {
                return fail(std::move(*missing));
            }
            where_ = Where::Done;
            return true;
        case Where::Array:
            // Fewer than 13 values in the array form is an error here; extra ones were refused as
            // they arrived.
            if (elements_ < field_names.size()) {
                return fail("invalid length " + std::to_string(elements_) +
                            ", expected struct ScanSessionDocument with 13 elements");
            }
            where_ = Where::Done;
            return true;
        case Where::SelectedIds:
            // Returns to the head form the list was found in.
            where_ = where_before_ids_;
            return true;
        case Where::Top:
        case Where::Done:
            break;
        }
        return fail("unbalanced JSON");
    }

    Where where_ = Where::Top;
    Where where_before_ids_ = Where::Object;
    // Stays -1 until a member is claimed.
    int field_ = -1;
    std::size_t elements_ = 0;
    std::size_t depth_ = 0;
    int skip_depth_ = 0;
    bool in_scans_ = false;
    std::size_t scans_depth_ = 0;
    // One flag per entry of field_names, set by key claims or by array positions.
    std::array<bool, 13> seen_{};
    ValueBuilder* tree_;
    ScansDigest digest_;
    ScanSessionDocument document_;
    std::string error_;
};

// What a load takes from the bytes: the document without its scans, and what the scans hold.
struct SessionSummary {
    // Head fields only, because read_session_pass parses without a tree.
    ScanSessionDocument document;
    std::optional<std::string> scans_error; // as `count_session_candidates` gives it
    std::uint64_t candidate_count = 0;
    // The hex digest of the scans as ScansDigest rebuilt them, compared with the stored
    // scan_sha256.
    std::string scan_sha256;
};

// The JSON library keeps every byte it reads between two values (brackets, commas, white
// space) until the next value begins: a file of nothing but "{}," costs its own size again in
// that buffer. No session has more than a few hundred such bytes in a row.
constexpr std::size_t max_bytes_between_values = 65'536;

// Example: a file of "{}," repeated is all structural bytes, so the run grows until it passes the
// limit and the load stops before parsing. Any other byte outside strings, such as a digit, a
// letter or an opening quote, resets the run.
Result<void, std::string> check_bytes_between_values(std::string_view bytes) {
    std::size_t run = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            // An unescaped quote ends the string, and a backslash escapes the next byte. For the
            // bytes a, backslash, quote, the quote stays inside the string.
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '{':
        case '}':
        case '[':
        case ']':
        case ',':
        case ':':
            if (++run > max_bytes_between_values) {
                return err("more than " + std::to_string(max_bytes_between_values) +
                           " bytes of brackets and white space in a row at byte " +
                           std::to_string(i));
            }
            break;
        default:
            run = 0;
            in_string = c == '"';
            break;
        }
    }
    return Ok{};
}

Result<SessionSummary, std::string> read_session_pass(std::string_view bytes,
                                                      ScansDigest::Pass pass) {
    // The second pass holds at most the file's size: the compact text is never longer.
    const std::uint64_t budget = std::max<std::uint64_t>(bytes.size(), 1 << 20);
    SessionReader reader(nullptr, pass, budget);
    KESTREL_TRY_VOID(core::read_json_events(bytes, reader));
    ScansDigest& digest = reader.digest();
    // The reorder pass reads the whole text again from the start. It never recurses further,
    // because only the stream pass asks for it.
    if (pass == ScansDigest::Pass::Stream && digest.reorder_needed()) {
        return read_session_pass(bytes, ScansDigest::Pass::Reorder);
    }
    SessionSummary summary;
    // Structure errors do not fail the parse; the load checks them after its schema and limit
    // checks.
    summary.scans_error = digest.structure_error();
    summary.candidate_count = digest.candidate_count();
    summary.scan_sha256 = digest.fingerprint();
    summary.document = reader.take();
    return summary;
}

Result<std::uint64_t, std::string> seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Tested on the raw count rather than on the truncated seconds, so even half a second before
    // the epoch is refused, not taken as 0.
    if (since.count() < 0) {
        return err(std::string(clock_before_epoch));
    }
    return static_cast<std::uint64_t>(seconds);
}

// The destination in the form of a canonical path, so that an alias of the image compares equal;
// a name that does not exist yet is canonical through its folder.
fs::path comparable_destination(const fs::path& absolute) {
    // When neither the whole path nor its folder resolves, the absolute path is compared as it was
    // given.
    if (auto whole = core::platform::canonical_path(absolute)) {
        return *whole;
    }
    if (auto folder = core::platform::canonical_path(absolute.parent_path())) {
        return *folder / absolute.filename();
    }
    return absolute;
}

// The search field shows its text up to the first NUL: a search text holding one would show one
// search while filtering by another.
bool search_text_fits(std::string_view text) {
    return text.size() <= session_filter_byte_limit && text.find('\0') == std::string_view::npos;
}

} // namespace

Result<SavedSession, std::string>
store_scan_session(const fs::path& destination, std::string_view product_version,
                   const fs::path& image_path, std::uint64_t scan_capacity,
                   const std::vector<core::FileSystemScan>& scans,
                   const std::set<std::string>& selected_ids, std::string_view filter_text) {
    // Limits are checked before any file work, with the same bounds the load enforces.
    if (selected_ids.size() > session_selected_id_limit) {
        return err(std::string("선택 항목이 세션 저장 한도를 초과했습니다."));
    }
    if (!search_text_fits(filter_text)) {
        return err(std::string("검색어가 세션 저장 한도를 초과했습니다."));
    }
    // The image is canonicalised first; the stored path, size, time and sample all describe this
    // resolved file.
    KESTREL_TRY(const fs::path image, resolve_existing_file(image_path));
    KESTREL_TRY(const FileMetadata metadata, metadata_of(image));

    ScanSessionDocument document;
    // Scans are sorted before counting and fingerprinting, so the fingerprint is taken over
    // exactly the scans written below.
    document.scans = core::sorted_file_system_scans(scans);
    KESTREL_TRY(document.candidate_count, count_session_candidates(document.scans));
    KESTREL_TRY(document.scan_sha256, json_value_fingerprint(document.scans));
    KESTREL_TRY(document.saved_at_unix_seconds, seconds_now());
    KESTREL_TRY(document.image_modified_unix_millis, unix_millis_of(metadata.last_write));
    KESTREL_TRY(document.image_sample_sha256, image_sample_fingerprint(image, metadata.length));
    document.schema = session_schema;
    document.product_version = product_version;
    document.image_path = image;
    document.image_bytes = metadata.length;
    document.scan_capacity = scan_capacity;
    document.selected_ids.assign(selected_ids.begin(), selected_ids.end());
    document.filter_text = filter_text;

    KESTREL_TRY(const fs::path absolute, absolute_path(destination));
    // Compared case-insensitively for ASCII: the session may not be written onto the image itself,
    // even through an alias that canonicalises to it.
    if (same_path_text(comparable_destination(absolute), image)) {
        return err(std::string("복구 이미지 파일 자체를 세션 파일로 덮어쓸 수 없습니다."));
    }
    // An existing destination is not replaced; a numbered name beside it is chosen instead.
    KESTREL_TRY(const fs::path target, free_session_path(absolute));
    KESTREL_TRY(const std::string text, write_session_json(document));
    KESTREL_TRY_VOID(check_session_text_size(text.size()));
    KESTREL_TRY_VOID(write_session_file(target, text));

    // Reads the file back as written, line feed included, so the returned SHA-256 covers the bytes
    // on disk. Expecting text.size() + 1 bytes makes the buffer one larger, so a file of exactly
    // that size ends the read at once.
    KESTREL_TRY(const std::string written, read_at_most(target, text.size() + 1, u64_max - 1));
    return SavedSession{target, core::platform::sha256_hex(written), document.candidate_count};
}

Result<PendingSessionCheck, std::string> load_scan_session(const fs::path& session) {
    KESTREL_TRY(const fs::path session_path, resolve_existing_file(session));
    KESTREL_TRY(const FileMetadata session_metadata, metadata_of(session_path));
    const std::string too_large = size_limit_text("세션 파일이 허용 크기 {}를 초과했습니다.");
    // Rejects by the reported length first, before reading anything.
    if (session_metadata.length > session_byte_limit) {
        return err(too_large);
    }
    // Reading up to one byte past the limit catches a file that grew after its length was taken.
    KESTREL_TRY(const std::string bytes,
                read_at_most(session_path, session_metadata.length, session_byte_limit + 1));
    if (bytes.size() > session_byte_limit) {
        return err(too_large);
    }
    // Run before parsing, because the parser would buffer such a run in full.
    if (auto between = check_bytes_between_values(bytes); !between) {
        return err("세션 JSON 오류: " + between.error());
    }
    auto parsed = read_session_pass(bytes, ScansDigest::Pass::Stream);
    if (!parsed) {
        return err("세션 JSON 오류: " + parsed.error());
    }
    ScanSessionDocument& d = parsed->document;
    // Schema first, so a file of another schema reports that rather than the errors its fields
    // would cause.
    if (d.schema != session_schema) {
        return err("지원하지 않는 세션 형식: " + core::text_excerpt(d.schema));
    }
    if (d.selected_ids.size() > session_selected_id_limit) {
        return err(std::string("세션의 선택 항목 수가 안전 한도를 초과했습니다."));
    }
    if (!search_text_fits(d.filter_text)) {
        return err(std::string("세션의 검색어가 안전 한도를 초과했습니다."));
    }
    if (parsed->scans_error) {
        return err(*parsed->scans_error);
    }
    const std::uint64_t count = parsed->candidate_count;
    // The recount must equal the stored count, and the rebuilt fingerprint the stored one; a
    // mismatch means the scans no longer match what was saved.
    if (count != d.candidate_count) {
        return err(std::string("세션 후보 개수와 저장된 스캔 결과가 일치하지 않습니다."));
    }
    if (parsed->scan_sha256 != d.scan_sha256) {
        return err(std::string("세션 스캔 결과 지문이 일치하지 않습니다."));
    }
    // The stored image path is resolved anew; it must still be a regular file and not the session
    // file itself.
    KESTREL_TRY(const fs::path image, resolve_existing_file(d.image_path));
    if (same_path_text(session_path, image)) {
        return err(std::string("세션 파일과 복구 이미지가 같은 파일을 가리킵니다."));
    }
    KESTREL_TRY(const FileMetadata metadata, metadata_of(image));
    // The size must match exactly, as must the sample digest below.
    if (metadata.length != d.image_bytes) {
        return err("복구 이미지 크기가 저장 당시와 다릅니다. 저장 " +
                   session_size_text(d.image_bytes) + " · 현재 " +
                   session_size_text(metadata.length));
    }
    KESTREL_TRY(const std::string sample, image_sample_fingerprint(image, metadata.length));
    if (sample != d.image_sample_sha256) {
        return err(std::string("복구 이미지의 다중 위치 표본 지문이 저장 당시와 다릅니다."));
    }
    KESTREL_TRY(const std::uint64_t millis, unix_millis_of(metadata.last_write));

    PendingSessionCheck check;
    check.session_path = session_path;
    check.image_path = image;
    check.scan_capacity = d.scan_capacity;
    check.scan_sha256 = std::move(d.scan_sha256);
    check.candidate_count = count;
    // Duplicates in the list collapse into the set.
    check.selected_ids.insert(d.selected_ids.begin(), d.selected_ids.end());
    check.filter_text = std::move(d.filter_text);
    // A changed modification time alone does not refuse the session; it is reported through this
    // flag.
    check.image_time_changed = millis != d.image_modified_unix_millis;
    return check;
}

std::optional<std::string> unicode_path_text(const fs::path& path) {
#ifdef _WIN32
    // On Windows the native form is UTF-16. A high surrogate followed by a low one is a pair and
    // is skipped together, while any other surrogate unit cannot become UTF-8 and gives nullopt.
    const std::wstring& units = path.native();
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(units[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() &&
            static_cast<std::uint16_t>(units[i + 1]) >= 0xDC00 &&
            static_cast<std::uint16_t>(units[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return path_text(path);
#else
    // Elsewhere the native bytes are returned as they are, once they are valid UTF-8.
    if (!core::is_valid_utf8(path.native())) {
        return std::nullopt;
    }
    return path.native();
#endif
}

// Uses the same sort as store_scan_session, so for the same scans the result equals the stored
// scan_sha256.
Result<std::string, std::string> scan_fingerprint(const std::vector<core::FileSystemScan>& scans) {
    return json_value_fingerprint(core::sorted_file_system_scans(scans));
}

Result<std::string, std::string> json_value_fingerprint(const nlohmann::json& value) {
    return core::platform::sha256_hex(core::compact_json(value));
}

Result<std::string, std::string> image_sample_fingerprint(const fs::path& path,
                                                          std::uint64_t length) {
    auto file = core::platform::File::open_read(path);
    if (!file) {
        return err(file.error().text());
    }
    // Example: a 1000-byte image with a 100-byte sample has span 900 and positions 0, 225, 450,
    // 675 and 900, the last sample ending at byte 1000. An image no longer than the sample gives
    // five zeros and one read of the whole file.
    const std::uint64_t sample = std::min(length, image_sample_bytes);
    const std::uint64_t span = length - sample;
    std::array<std::uint64_t, 5> positions{};
    for (std::uint64_t k = 0; k < positions.size(); ++k) {
        // The multiplication saturates instead of wrapping when span * k would pass 64 bits.
        const std::uint64_t product = k != 0 && span > u64_max / k ? u64_max : span * k;
        positions[k] = product / 4;
    }
    core::platform::Sha256 state;
    // The length goes into the digest first, so images with equal samples but different sizes
    // differ.
    feed_le64(state, length);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sample));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i > 0 && positions[i] == positions[i - 1]) {
            continue; // ascending, so equal positions are neighbours
        }
        auto got = file->read_at(positions[i], buffer);
        if (!got) {
            return err(got.error().text());
        }
        // A short read, such as from a file shorter than `length`, is an error rather than a
        // partial sample.
        if (*got != buffer.size()) {
            return err(std::string("failed to fill whole buffer"));
        }
        // Each sample is preceded by its offset, which ties the digest to where the bytes were
        // read.
        feed_le64(state, positions[i]);
        state.update(buffer);
    }
    return core::platform::to_hex(state.finish_copy());
}

// Example: if scan.json exists, the candidates are scan-2.json, scan-3.json and so on up to
// scan-99999.json.
Result<fs::path, std::string> free_session_path(const fs::path& wanted) {
    if (!core::platform::path_metadata_exists(wanted)) {
        return wanted;
    }
    fs::path folder = wanted.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const fs::path name = wanted.filename();
    const bool no_name = name.empty() || name == "." || name == "..";
    std::optional<std::string> stem = no_name ? std::nullopt : unicode_path_text(name.stem());
    // A name of ".", "..", or nothing gives no stem. A stem that is empty or not Unicode falls
    // back to a fixed default.
    if (!stem || stem->empty()) {
        stem = "Recovery-Zerith-session";
    }
    std::optional<std::string> extension =
        no_name ? std::nullopt : unicode_path_text(name.extension());
    // A non-Unicode extension is dropped; otherwise its leading dot is removed here and added back
    // when the name is built.
    if (extension && !extension->empty()) {
        extension->erase(0, 1); // the dot
    }
    for (int i = 2; i <= 99'999; ++i) {
        std::string counted = *stem + "-" + std::to_string(i);
        if (extension && !extension->empty()) {
            counted += "." + *extension;
        }
        fs::path candidate = folder / core::platform::path_from_text(counted);
        if (!core::platform::path_metadata_exists(candidate)) {
            return candidate;
        }
    }
    return err(std::string("사용 가능한 새 세션 파일명을 만들 수 없습니다."));
}

Result<fs::path, std::string> resolve_existing_file(const fs::path& path) {
    // The path must exist for canonicalisation to succeed, and callers use the canonical result
    // from then on.
    auto canonical = core::platform::canonical_path(path);
    if (!canonical) {
        return err("파일을 찾거나 절대 경로를 확인할 수 없습니다: " +
                   core::text_excerpt(path_text(path)) + " · " + canonical.error().text());
    }
    KESTREL_TRY(const FileMetadata metadata, metadata_of(*canonical));
    // Directories and other non-regular entries are refused.
    if (!metadata.regular_file) {
        return err("파일이 아닙니다: " + core::text_excerpt(path_text(*canonical)));
    }
    return *canonical;
}

bool same_path_text(const fs::path& a, const fs::path& b) {
    const std::string x = path_text(a);
    const std::string y = path_text(b);
    // Equal length and bytewise equality with A to Z folded; e.g. C:\Data\Disk.img matches
    // c:\data\disk.IMG.
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
               return ascii_lower(p) == ascii_lower(q);
           });
}

Result<fs::path, std::string> absolute_path(const fs::path& path) {
    // An absolute path comes back unchanged; a relative one is joined to the current directory
    // without resolving "." or ".." parts.
    if (path.is_absolute()) {
        return path;
    }
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) {
        return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    return current / path;
}

// The tree form of the count that ScansDigest recomputes while streaming; both give the same three
// error texts.
Result<std::uint64_t, std::string> count_session_candidates(const nlohmann::json& scans) {
    if (!scans.is_array()) {
        return err(std::string("세션 스캔 결과가 배열이 아닙니다."));
    }
    std::uint64_t total = 0;
    for (const nlohmann::json& scan : scans) {
        // A scan must be an object with a candidates array, and that array's size is the scan's
        // candidate count.
        const auto candidates = scan.is_object() ? scan.find("candidates") : scan.end();
        if (!scan.is_object() || candidates == scan.end() || !candidates->is_array()) {
            return err(std::string("세션의 후보 목록 형식이 올바르지 않습니다."));
        }
        const std::uint64_t n = candidates->size();
        if (total > u64_max - n) {
            return err(std::string("세션 후보 개수가 범위를 초과했습니다."));
        }
        total += n;
    }
    return total;
}

Result<std::uint64_t, std::string> unix_millis_of(FileTime time) {
    if (time.seconds < 0) {
        return err(std::string(clock_before_epoch));
    }
    const auto seconds = static_cast<std::uint64_t>(time.seconds);
    // Example: 5 seconds and 2,500,000 nanoseconds give 5002 milliseconds; the sub-millisecond
    // rest is dropped.
    const std::uint64_t part = time.nanoseconds / 1'000'000;
    // Checks that seconds * 1000 + part fits in 64 bits before computing it.
    if (seconds > (u64_max - part) / 1000) {
        return err(std::string("파일 수정 시간이 범위를 초과했습니다."));
    }
    return seconds * 1000 + part;
}

std::string session_size_text(std::uint64_t bytes) {
    // Examples: 512 gives "512 B", 1536 gives "1.5 KB", and 3,145,728 gives "3.0 MB"; megabytes
    // are the largest unit.
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    const bool kilo = bytes < 1'048'576;
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), kilo ? "%.1f KB" : "%.1f MB",
                  static_cast<double>(bytes) / (kilo ? 1024.0 : 1'048'576.0));
    return text.data();
}

Result<void, std::string> check_session_text_size(std::uint64_t text_bytes) {
    // A text at or above the limit is refused because write_session_file adds one byte. The saved
    // file therefore never exceeds the limit the load accepts.
    if (text_bytes >= session_byte_limit) {
        return err(size_limit_text("생성할 세션이 허용 크기 {}를 초과했습니다."));
    }
    return Ok{};
}

Result<std::string, std::string> write_session_json(const ScanSessionDocument& d) {
    // The image path must convert to Unicode text, because the session stores it as a JSON string.
    const std::optional<std::string> image = unicode_path_text(d.image_path);
    if (!image) {
        return err(std::string("path contains invalid UTF-8 characters"));
    }
    // Sorted and deduplicated on a copy, so the file's list has a fixed order whatever the
    // caller's order.
    std::vector<std::string> ids = d.selected_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // ordered_json keeps insertion order, so the head members appear as assigned and scans comes
    // last.
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    head["schema"] = d.schema;
    head["product_version"] = d.product_version;
    head["saved_at_unix_seconds"] = d.saved_at_unix_seconds;
    head["image_path"] = *image;
    head["image_bytes"] = d.image_bytes;
    head["image_modified_unix_millis"] = d.image_modified_unix_millis;
    head["image_sample_sha256"] = d.image_sample_sha256;
    head["scan_capacity"] = d.scan_capacity;
    head["scan_sha256"] = d.scan_sha256;
    head["candidate_count"] = d.candidate_count;
    head["selected_ids"] = std::move(ids);
    head["filter_text"] = d.filter_text;
    head["scans"] = nullptr;
    // The scans go in as their own text, one indent deeper, instead of as a second copy of the
    // tree: raw line feeds occur only between elements, never inside a written string.
    std::string text = core::pretty_json(head);
    // With scans null and last, the head's pretty text ends in this placeholder. Cutting it leaves
    // the text open right after the scans key.
    constexpr std::string_view placeholder = "null\n}";
    text.resize(text.size() - placeholder.size());
    const std::string scans = core::pretty_json(d.scans);
    // Room for the scans plus an estimate of the added indents.
    text.reserve(text.size() + scans.size() + scans.size() / 8 + 2);
    for (const char c : scans) {
        text += c;
        if (c == '\n') {
            text += "  ";
        }
    }
    // Closes the head object on its own line.
    text += "\n}";
    return text;
}

// Builds the scans tree as well as the head. The budget is unlimited, and the digest's results are
// not consulted.
Result<ScanSessionDocument, std::string> parse_session_document(std::string_view bytes) {
    ValueBuilder tree;
    SessionReader reader(&tree, ScansDigest::Pass::Stream, u64_max);
    KESTREL_TRY_VOID(core::read_json_events(bytes, reader));
    return reader.take();
}

Result<void, std::string> write_session_file(const fs::path& path, std::string_view bytes) {
    fs::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    // The folder is checked first, so a missing folder gets its own message rather than the create
    // error.
    if (!fs::is_directory(folder, ec)) {
        return err("세션 저장 폴더가 없습니다: " + path_text(folder));
    }
    // create_new refuses an existing file, so a file created meanwhile by another writer makes
    // this fail instead of being replaced.
    auto file = core::platform::File::create_new(path);
    if (!file) {
        return err(file.error().text());
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    static constexpr std::uint8_t line_feed = '\n';
    auto written = file->write_all_at(0, std::span(data, bytes.size()));
    if (written) {
        // The line feed goes right after the text, making the file text.size() + 1 bytes long.
        written = file->write_all_at(bytes.size(), std::span(&line_feed, 1));
    }
    if (written) {
        // sync runs only after both writes succeeded.
        written = file->sync();
    }
    if (!written) {
        // On any failure the file just created is closed and removed, so no partial session is
        // left; a failed removal is ignored.
        file->close();
        std::error_code ignored;
        fs::remove(path, ignored);
        return err(written.error().text());
    }
    return Ok{};
}

} // namespace kestrel::app
