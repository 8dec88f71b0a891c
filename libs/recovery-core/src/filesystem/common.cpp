/*
 * Shared helpers for the filesystem scanners: exact reads turned into RecoveryError, a block cache
 * for reading 32-bit FAT entries, bookkeeping for volumes that run past the end of the image,
 * tracking of folder byte ranges already read, and white-space trimming for volume labels.
 * VolumeCut records where the readable image ends inside a volume and, once counts of lost files
 * and folders are filled in, puts warnings at the front of the list. FolderReads keeps one ordered
 * map of read ranges with the partition that read each, and VolumeFolderReads calls it with its
 * own partition index, refusing ranges already taken and naming the first owner in a warning.
 */
#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <iterator>

namespace kestrel::core {

// Wraps read_image_exact and moves its source error into a RecoveryError, so that filesystem code
// can use KESTREL_TRY_VOID.
Result<void, RecoveryError> read_exact(ImageFileSource& source, std::uint64_t offset,
                                       std::span<std::uint8_t> buffer) {
    auto done = read_image_exact(source, offset, buffer);
    if (!done) {
        return err(RecoveryError(std::move(done).error()));
    }
    return Ok{};
}

// Uncached 4-byte read; any short or failed read is returned as an error through read_exact.
Result<std::uint32_t, RecoveryError> FatEntryReader::read_direct(std::uint64_t offset) {
    std::uint8_t bytes[4] = {};
    KESTREL_TRY_VOID(read_exact(source_, offset, bytes));
    return le32(bytes, 0);
}

// Serves entries from cached blocks of block_bytes. Example with block_bytes 4096: offset 8190
// falls in block 1 at 4094, and 4094+4 > 4096, so the entry is read directly. Once the cache holds
// max_blocks blocks it is emptied all at once rather than one block at a time.
Result<std::uint32_t, RecoveryError> FatEntryReader::read(std::uint64_t offset) {
    const std::uint64_t block = offset / block_bytes;
    const std::uint64_t within = offset % block_bytes;
    if (within + 4 > block_bytes) {
        return read_direct(offset); // straddles two blocks
    }
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        if (blocks_.size() >= max_blocks) {
            blocks_.clear();
        }
        std::vector<std::uint8_t> bytes(block_bytes);
        auto n = read_image_at(source_, block * block_bytes, bytes);
        if (!n) {
            return read_direct(offset); // the entry's own read decides
        }
        // A short block read near the image end is cached at its actual length; an entry beyond it
        // then fails with short_read, which reports how many of its 4 bytes exist.
        bytes.resize(static_cast<std::size_t>(*n));
        found = blocks_.emplace(block, std::move(bytes)).first;
    }
    const std::vector<std::uint8_t>& bytes = found->second;
    const auto pos = static_cast<std::size_t>(within);
    if (bytes.size() < pos + 4) {
        // Zero when the entry starts at or past the cached end; otherwise the count of bytes left
        // from pos.
        const std::uint64_t actual = bytes.size() > pos ? bytes.size() - pos : 0;
        return err(RecoveryError(SourceError::short_read(4, actual)));
    }
    return le32(bytes, pos);
}

// First refuses an offset+length that would wrap. readable_end and volume_end are set only when
// the volume ends past capacity. Example: capacity 1000, offset 200, length 1000 give readable_end
// 1000 and volume_end 1200.
Result<VolumeCut, RecoveryError> volume_cut(std::uint64_t capacity, std::uint64_t offset,
                                            std::uint64_t length) {
    if (length > UINT64_MAX - offset) {
        return err(RecoveryError::byte_range_overflow());
    }
    VolumeCut cut;
    if (offset + length > capacity) {
        cut.readable_end = capacity;
        cut.volume_end = offset + length;
    }
    return cut;
}

// Without an active cut every file counts as held. Without a chain the file is one run from
// data_offset; with a chain, each cluster offset is checked for the part of size it carries.
// Example: size 10000 and 4096-byte clusters give pieces 4096, 4096 and 1808, and any further
// offsets are not checked.
bool VolumeCut::holds_file(const ClusterOffsets& offsets, bool along_chain,
                           std::uint64_t data_offset, std::uint64_t size,
                           std::uint32_t cluster_bytes) const {
    if (!active()) {
        return true;
    }
    if (!along_chain) {
        return holds(data_offset, size);
    }
    std::uint64_t remaining = size;
    for (const std::uint64_t at : offsets) {
        if (remaining == 0) {
            break;
        }
        const std::uint64_t piece = std::min<std::uint64_t>(cluster_bytes, remaining);
        if (!holds(at, piece)) {
            return false;
        }
        remaining -= piece;
    }
    return true;
}

// The messages are inserted before any warnings already in the list, the volume message first and
// the folder message second.
void VolumeCut::put_warnings(std::vector<std::string>& warnings) const {
    if (!active()) {
        return;
    }
    std::vector<std::string> first;
    first.push_back("Volume runs past the end of the image and was scanned only as far as the "
                    "image goes: missing byte range offset=" +
                    std::to_string(readable_end) +
                    " length=" + std::to_string(volume_end - readable_end) +
                    "; deleted files left out because their data lies there: " +
                    std::to_string(files_left_out) + ".");
    if (folders_cut != 0) {
        first.push_back("Folders read only in part because they reach past the end of the image: " +
                        std::to_string(folders_cut) +
                        "; files in the missing part are not listed.");
    }
    warnings.insert(warnings.begin(), first.begin(), first.end());
}

// taken_ maps a start offset to the end and owning partition of a range already read. Returns the
// owner of an overlapping range, or records the range and returns nullopt. end saturates at
// UINT64_MAX instead of wrapping.
std::optional<std::uint32_t> FolderReads::take(std::uint64_t offset, std::uint64_t length,
                                               std::uint32_t partition_index) {
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    auto next = taken_.lower_bound(offset);
    auto before = next == taken_.begin() ? taken_.end() : std::prev(next);
    // Stored ranges never overlap each other, so only the range just before offset can reach into
    // the new one from the left.
    if (before != taken_.end() && before->second.end > offset) {
        return before->second.partition_index;
    }
    // A range that starts exactly at end only touches the new one and is not an overlap.
    if (next != taken_.end() && next->first < end) {
        return next->second.partition_index;
    }
    // A folder's clusters mostly follow each other: they are kept as one range.
    const bool joins_next = next != taken_.end() && next->first == end &&
                            next->second.partition_index == partition_index;
    const std::uint64_t new_end = joins_next ? next->second.end : end;
    if (joins_next) {
        taken_.erase(next);
    }
    // Example: with [0,512) held by partition 1, take(512, 512, 1) extends it to [0,1024).
    // Touching ranges of different partitions stay separate so each keeps its owner.
    if (before != taken_.end() && before->second.end == offset &&
        before->second.partition_index == partition_index) {
        before->second.end = new_end;
    } else {
        taken_.emplace(offset, Taken{new_end, partition_index});
    }
    return std::nullopt;
}

// Returns true when this partition may read the range. Only the owner recorded for the first
// refused range is kept for the warning.
bool VolumeFolderReads::take(std::uint64_t offset, std::uint64_t length) {
    const std::optional<std::uint32_t> reader = scan_.take(offset, length, partition_index_);
    if (reader && !first_reader_) {
        first_reader_ = reader;
    }
    return !reader;
}

void VolumeFolderReads::put_warning(std::vector<std::string>& warnings) const {
    if (first_reader_) {
        warnings.push_back("Folder sectors that partition " + std::to_string(*first_reader_) +
                           " already read were not read again.");
    }
}

// The warning's missing length is needed_end - capacity, so this is meant for a needed_end beyond
// capacity.
FileSystemScan cut_before_scan(std::uint32_t partition_index, FileSystemKind kind,
                               std::string_view what_runs, std::uint64_t capacity,
                               std::uint64_t needed_end) {
    FileSystemScan scan;
    scan.partition_index = partition_index;
    scan.kind = kind;
    scan.warnings.push_back(std::string(what_runs) +
                            " past the end of the image and the partition was not scanned: "
                            "missing byte range offset=" +
                            std::to_string(capacity) +
                            " length=" + std::to_string(needed_end - capacity) + ".");
    return scan;
}

namespace {

// The set tested is the ASCII controls 0x09 to 0x0D, space, and the listed non-ASCII space code
// points.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Code point of the valid UTF-8 sequence starting at s[i] and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
    };
    // The lead byte picks the sequence length, and the index checks stop reads past the string. A
    // truncated sequence returns U+FFFD with length 1; trim_unicode_space only passes text that
    // is_valid_utf8 accepted.
    const char32_t c = b(i);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0 && i + 1 < s.size()) {
        length = 2;
        return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0 && i + 2 < s.size()) {
        length = 3;
        return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    if (i + 3 < s.size()) {
        length = 4;
        return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
               (b(i + 3) & 0x3F);
    }
    length = 1;
    return 0xFFFD;
}

// Start of the last code point that ends at s[end - 1].
std::size_t last_start(std::string_view s, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte; end must be at least 1.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
    }
    return i;
}

} // namespace

// Text that is not valid UTF-8 falls back to trim_ascii. Otherwise leading, then trailing code
// points are removed while they are white space. The result is a view into text, so it must not
// outlive it.
std::string_view trim_unicode_space(std::string_view text) {
    if (!is_valid_utf8(text)) {
        return trim_ascii(text);
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_unicode_space(decode_at(text, begin, length))) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = last_start(text, end);
        std::size_t length = 0;
        if (!is_unicode_space(decode_at(text, start, length))) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Raw label bytes are decoded lossily and trimmed; an empty label or the literal NO NAME means no
// label.
std::optional<std::string> volume_label_text(std::span<const std::uint8_t> bytes) {
    const std::string decoded =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string_view label = trim_unicode_space(decoded);
    if (label.empty() || label == "NO NAME") {
        return std::nullopt;
    }
    return std::string(label);
}

} // namespace kestrel::core
