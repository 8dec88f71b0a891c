/*
 * Scans a FAT32 volume for deleted files by walking its folder tree from the root. fat32_layout
 * derives the FAT offset, data offset and cluster count from the boot sector. scan_fat32 then sets
 * a VolumeCut and runs walk_fat32_directory, which follows each folder's chain as it reads and
 * recurses into live subfolders up to a depth limit. Each deleted short entry becomes a
 * RecoveryCandidate. Preceding deleted long-name slots collect in DirectoryState and give the name
 * only if deleted_long_name accepts them; next_start_cluster rebuilds a start cluster whose high
 * word is 0. A Fat32Walk shared through the recursion holds visited clusters, counts and
 * candidates.
 */
#include "filesystem/filesystem.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/detect.hpp"
#include "kestrel/core/partition.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kestrel::core {

namespace {

constexpr std::size_t entry_bytes = 32;
// Caps a gathered long name at 20 slots, or 260 units before the 255-unit check.
constexpr std::size_t max_long_name_slots = 20;
// Folders below this depth are recorded in too_deep instead of read.
constexpr std::uint64_t max_depth = 32;
// First byte of a deleted entry; it overwrites the name's first byte, which is why that byte has
// to be guessed.
constexpr std::uint8_t deleted_mark = 0xE5;

// One past the highest data cluster, clamped so cluster_count near UINT32_MAX cannot wrap.
std::uint32_t cluster_limit(std::uint32_t cluster_count) {
    return cluster_count > UINT32_MAX - 2 ? UINT32_MAX : cluster_count + 2;
}

bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a > UINT64_MAX - b) {
        return false;
    }
    out = a + b;
    return true;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > UINT64_MAX / a) {
        return false;
    }
    out = a * b;
    return true;
}

// Rounds up to whole clusters; 1 byte in 512-byte clusters needs 1, and 0 bytes need 0.
std::uint64_t clusters_needed(std::uint64_t size, std::uint32_t cluster_bytes) {
    return size / cluster_bytes + (size % cluster_bytes != 0 ? 1 : 0);
}

bool is_power_of_two(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// A deleted long-name slot that may join a run.
bool is_clean_deleted_slot(std::span<const std::uint8_t> slot) {
    return slot[0] == deleted_mark && slot[11] == 0x0F && slot[12] == 0 && le16(slot, 26) == 0;
}

// Whether g may have been the lost first byte of an 8.3 name.
bool is_allowed_first_byte(std::uint8_t g) {
    switch (g) {
    case 0x22:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2E:
    case 0x2F:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
    case 0x5B:
    case 0x5C:
    case 0x5D:
    case 0x7C:
    case deleted_mark:
        return false;
    default:
        return true;
    }
}

// Validation note added to candidates whose name came from deleted_long_name.
constexpr std::string_view long_name_note =
    "삭제된 FAT32 긴 파일명 엔트리의 구조가 일관되고 공유 체크섬이 남은 short-name 바이트와 "
    "모순되지 않습니다.";

// The data cluster after `cluster` in the first FAT; none at an end, bad, free or reserved mark
// or a value outside the data area.
Result<std::optional<std::uint32_t>, RecoveryError> next_fat32_cluster(FatEntryReader& fat,
                                                                       std::uint64_t fat_offset,
                                                                       std::uint32_t limit,
                                                                       std::uint32_t cluster) {
    // Each entry is 4 bytes indexed by cluster, and only its low 28 bits are used.
    std::uint64_t at = 0;
    if (!checked_add(fat_offset, std::uint64_t{cluster} * 4, at)) {
        return err(RecoveryError::byte_range_overflow());
    }
    KESTREL_TRY(const std::uint32_t entry, fat.read(at));
    const std::uint32_t next = entry & 0x0FFFFFFFu;
    // Values at or above 0x0FFFFFF7 are marks, and values below 2 or past the data area cannot be
    // followed; each gives none rather than an error.
    if (next >= 0x0FFFFFF7u || next < 2 || next >= limit) {
        return std::optional<std::uint32_t>{};
    }
    return std::optional<std::uint32_t>{next};
}

} // namespace

// Bytes per cluster; a product above 32 bits is an overflow error, not truncated.
Result<std::uint32_t, RecoveryError> fat32_cluster_bytes(const Fat32Volume& volume) {
    const std::uint64_t product =
        std::uint64_t{volume.bytes_per_sector} * std::uint64_t{volume.sectors_per_cluster};
    if (product > UINT32_MAX) {
        return err(RecoveryError::byte_range_overflow());
    }
    return static_cast<std::uint32_t>(product);
}

// Valid clusters are 2 to cluster_count + 1 and cluster 2 starts at data_offset; cluster 3 with
// 4096-byte clusters lies at data_offset + 4096.
Result<std::uint64_t, RecoveryError> fat32_cluster_offset(const Fat32Volume& volume,
                                                          std::uint32_t cluster) {
    if (cluster < 2 || cluster >= cluster_limit(volume.cluster_count)) {
        return err(RecoveryError::invalid_structure("FAT32 cluster outside data area"));
    }
    KESTREL_TRY(const std::uint32_t cluster_bytes, fat32_cluster_bytes(volume));
    std::uint64_t relative = 0;
    std::uint64_t offset = 0;
    if (!checked_mul(cluster_bytes, cluster - 2u, relative) ||
        !checked_add(volume.data_offset, relative, offset)) {
        return err(RecoveryError::byte_range_overflow());
    }
    return offset;
}

// Appends only on success; on error, earlier offsets stay in the vector.
Result<void, RecoveryError> next_fat32_cluster_offset(std::vector<std::uint64_t>& offsets,
                                                      const Fat32Volume& volume,
                                                      std::uint32_t cluster) {
    KESTREL_TRY(const std::uint64_t offset, fat32_cluster_offset(volume, cluster));
    offsets.push_back(offset);
    return Ok{};
}

// Converts at most count clusters in order, aborting on the first out-of-range one.
Result<std::vector<std::uint64_t>, RecoveryError>
fat32_cluster_offsets(std::span<const std::uint32_t> clusters, std::size_t count,
                      const Fat32Volume& volume) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(std::min(count, clusters.size()));
    for (std::size_t i = 0; i < clusters.size() && i < count; ++i) {
        KESTREL_TRY_VOID(next_fat32_cluster_offset(offsets, volume, clusters[i]));
    }
    return offsets;
}

// Walks the FAT from start and stops at a repeat, at max_clusters, or where next_fat32_cluster
// gives none. A start outside the data area yields an empty chain.
Result<std::vector<std::uint32_t>, RecoveryError>
follow_fat32_chain(FatEntryReader& fat, std::uint64_t fat_offset, std::uint32_t cluster_count,
                   std::uint32_t start, std::size_t max_clusters) {
    const std::uint32_t limit = cluster_limit(cluster_count);
    std::vector<std::uint32_t> chain;
    if (start < 2 || start >= limit) {
        return chain;
    }
    std::unordered_set<std::uint32_t> seen; // filled once the chain is long
    std::uint32_t cluster = start;
    while (chain.size() < max_clusters) {
        if (chain.size() < 32) {
            if (std::find(chain.begin(), chain.end(), cluster) != chain.end()) {
                break;
            }
        } else {
            if (seen.empty()) {
                seen.insert(chain.begin(), chain.end());
            }
            // insert both tests and records the cluster; a failed insert means a loop.
            if (!seen.insert(cluster).second) {
                break;
            }
        }
        chain.push_back(cluster);
        if (chain.size() == max_clusters) {
            break; // the entry after the last wanted cluster is never needed
        }
        KESTREL_TRY(const std::optional<std::uint32_t> next,
                    next_fat32_cluster(fat, fat_offset, limit, cluster));
        if (!next) {
            break;
        }
        cluster = *next;
    }
    return chain;
}

// Follows the chain with a fresh reader and the remaining parameters at their declared defaults.
Result<std::vector<std::uint32_t>, RecoveryError> follow_fat32_chain(ImageFileSource& source,
                                                                     std::uint64_t fat_offset,
                                                                     std::uint32_t cluster_count,
                                                                     std::uint32_t start) {
    FatEntryReader fat(source);
    return follow_fat32_chain(fat, fat_offset, cluster_count, start);
}

// Chooses a deleted entry's start cluster. A non-zero high word is used as stored. With a zero
// high word, an entry repeating the previous low word reuses its start; otherwise the value rises
// in steps of 0x10000 while below run_end. For example, run_end 70000 and low 5000 give 70536.
// keep_stored may then restore the stored low value.
std::uint32_t next_start_cluster(StartClusterCursor& cursor, std::uint16_t high, std::uint16_t low,
                                 std::uint32_t size, std::uint32_t cluster_bytes,
                                 std::uint32_t cluster_count, const KeepStoredStart& keep_stored) {
    const std::uint32_t limit = cluster_limit(cluster_count);
    std::uint32_t c = (std::uint32_t{high} << 16) | low;
    if (high == 0) {
        // Consecutive entries with the same low word get the same rebuilt start.
        if (cursor.last_low && *cursor.last_low == low && cursor.last_start) {
            c = *cursor.last_start;
        } else if (cursor.run_end) {
            // Stops at the first candidate at or past run_end, or before one that would leave the
            // data area.
            while (c < *cursor.run_end) {
                const std::uint64_t next = std::uint64_t{c} + 0x10000;
                if (next > UINT32_MAX || next >= limit) {
                    break;
                }
                c = static_cast<std::uint32_t>(next);
            }
        }
        // Called with the stored and rebuilt values; a true result keeps the stored low value.
        if (c != low && low >= 2 && low < limit && keep_stored && keep_stored(low, c)) {
            c = low;
        }
    }
    if (c >= 2 && c < limit) {
        const std::uint64_t clusters =
            std::min<std::uint64_t>(clusters_needed(size, cluster_bytes), UINT32_MAX);
        const std::uint32_t end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(c + clusters, UINT32_MAX));
        // run_end only grows; a start of 100 needing 3 clusters gives an end of 103.
        cursor.run_end = cursor.run_end ? std::max(*cursor.run_end, end) : end;
        cursor.last_low = low;
        cursor.last_start = c;
    } else {
        // An unusable start clears the cursor, so later entries are not rebuilt against stale
        // state.
        cursor = {};
    }
    return c;
}

// Joins the trimmed 8-byte base and 3-byte extension with a dot only when the extension is not
// empty. For a deleted entry the lost first byte shows as '_', so "README  TXT" becomes
// "_EADME.TXT".
std::string short_entry_name(std::span<const std::uint8_t> entry, bool deleted) {
    std::array<char, 11> raw{};
    std::memcpy(raw.data(), entry.data(), raw.size());
    if (deleted) {
        raw[0] = '_';
    }
    const std::string base = utf8_lossy(std::string_view(raw.data(), 8));
    const std::string ext = utf8_lossy(std::string_view(raw.data() + 8, 3));
    std::string name(trim_unicode_space(base));
    const std::string_view trimmed_ext = trim_unicode_space(ext);
    if (!trimmed_ext.empty()) {
        name += '.';
        name += trimmed_ext;
    }
    return name;
}

// Over the 11 name bytes, rotates the 8-bit sum right by one bit and adds each byte.
std::uint8_t short_name_checksum(std::span<const std::uint8_t> name11) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

// Rejects control bytes, 0x7F, path and wildcard characters, and U+0080..U+009F in their two-byte
// UTF-8 form.
bool name_has_forbidden_chars(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            break;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// Accepts the slots only when all the checks hold: 1 to 20 whole slots, a deleted short entry,
// every slot clean with the same checksum, and some allowed first byte giving a matching
// short-name checksum. The units must also end with 0 or fill the slots, be padded only with 0 or
// 0xFFFF, number 1 to 255, pair their surrogates correctly, and make a name other than "." or ".."
// with no forbidden characters.
std::optional<std::string> deleted_long_name(std::span<const std::uint8_t> slots,
                                             std::span<const std::uint8_t> short_entry) {
    const std::size_t n = slots.size() / entry_bytes;
    if (n < 1 || n > max_long_name_slots || slots.size() % entry_bytes != 0 ||
        short_entry.size() < entry_bytes || short_entry[0] != deleted_mark) {
        return std::nullopt;
    }
    const std::uint8_t checksum = slots[13];
    for (std::size_t k = 0; k < n; ++k) {
        const auto slot = slots.subspan(k * entry_bytes, entry_bytes);
        if (!is_clean_deleted_slot(slot) || slot[13] != checksum) {
            return std::nullopt;
        }
    }
    std::array<std::uint8_t, 11> name11{};
    std::memcpy(name11.data(), short_entry.data(), name11.size());
    bool matched = false;
    // Tries each allowed byte in place of the lost first byte; the first match accepts, even if
    // other bytes would also match.
    for (unsigned g = 0x21; g <= 0xFF && !matched; ++g) {
        if (!is_allowed_first_byte(static_cast<std::uint8_t>(g))) {
            continue;
        }
        name11[0] = static_cast<std::uint8_t>(g);
        matched = short_name_checksum(name11) == checksum;
    }
    if (!matched) {
        return std::nullopt;
    }

    // Byte positions of the 13 UTF-16 units held in each slot.
    static constexpr std::array<std::size_t, 13> unit_offsets = {1,  3,  5,  7,  9,  14, 16,
                                                                 18, 20, 22, 24, 28, 30};
    std::vector<std::uint16_t> units;
    bool ended = false;
    // Read from the last slot back to the first, because the slot nearest the short entry holds
    // the start of the name.
    for (std::size_t k = n; k-- > 0;) {
        const auto slot = slots.subspan(k * entry_bytes, entry_bytes);
        for (const std::size_t at : unit_offsets) {
            const std::uint16_t unit = le16(slot, at);
            // After the 0 terminator only 0 or 0xFFFF padding may follow; 0xFFFF before a
            // terminator rejects the name.
            if (ended) {
                if (unit != 0x0000 && unit != 0xFFFF) {
                    return std::nullopt;
                }
            } else if (unit == 0x0000) {
                ended = true;
            } else if (unit == 0xFFFF) {
                return std::nullopt;
            } else {
                units.push_back(unit);
            }
        }
    }
    if (units.empty() || units.size() > 255) {
        return std::nullopt;
    }
    // A high surrogate must be followed by a low one and a lone low surrogate rejects; a valid
    // pair is stepped over as a unit.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    std::string name = utf16_to_utf8(units);
    if (name == "." || name == ".." || name_has_forbidden_chars(name)) {
        return std::nullopt;
    }
    return name;
}

namespace {

// The per-directory state of the walk: the deleted slot run and the start-cluster cursor.
struct DirectoryState {
    // Consecutive clean deleted slots sharing slot 0's checksum byte, reset by any entry that
    // breaks the run.
    std::vector<std::uint8_t> run; // whole slots, directory order
    StartClusterCursor cursor;
};

// An unclean slot empties the run. A slot with a different checksum starts a new run with itself.
// A run already at 20 slots is emptied instead of growing.
void add_slot(DirectoryState& state, std::span<const std::uint8_t> slot) {
    if (!is_clean_deleted_slot(slot)) {
        state.run.clear();
        return;
    }
    if (!state.run.empty() && slot[13] != state.run[13]) {
        state.run.assign(slot.begin(), slot.end());
        return;
    }
    if (state.run.size() >= max_long_name_slots * entry_bytes) {
        state.run.clear();
        return;
    }
    state.run.insert(state.run.end(), slot.begin(), slot.end());
}

} // namespace

// Reads a folder one cluster at a time and recurses into live subfolders at depth + 1. The folder
// ends at an entry whose first byte is 0, at a cluster already visited, one outside the cut
// (counted) or one claimed by another volume. It also ends at the chain's end or after
// max_chain_clusters clusters.
Result<void, RecoveryError> walk_fat32_directory(FatEntryReader& fat, const Fat32Volume& volume,
                                                 std::uint32_t directory_cluster,
                                                 std::uint64_t depth, Fat32Walk& walk) {
    const std::uint32_t limit = cluster_limit(volume.cluster_count);
    if (directory_cluster < 2 || directory_cluster >= limit) {
        return Ok{}; // such a chain is empty: nothing to read
    }
    // Recorded so scan_fat32 can warn; the count is reduced there if the folder was read by a
    // shorter path.
    if (depth > max_depth) {
        walk.too_deep.insert(directory_cluster);
        return Ok{};
    }
    KESTREL_TRY(const std::uint32_t cluster_bytes, fat32_cluster_bytes(volume));
    ImageFileSource& source = fat.source();
    // One cluster-sized buffer per call, reused for each cluster; a recursive call allocates its
    // own.
    std::vector<std::uint8_t> buffer(cluster_bytes);
    DirectoryState state;
    std::optional<std::uint32_t> cluster = directory_cluster;
    // The chain is followed as it is read; a cluster already read, by this folder or another
    // one whose chain this one joins, or by another volume, ends the folder.
    for (std::size_t clusters_read = 0; cluster && clusters_read < max_chain_clusters;
         ++clusters_read) {
        // visited is shared across the whole walk, so a cycle or a folder reached twice is read
        // only once.
        if (!walk.visited.insert(*cluster).second) {
            return Ok{};
        }
        KESTREL_TRY(const std::uint64_t cluster_offset, fat32_cluster_offset(volume, *cluster));
        if (!walk.cut.holds(cluster_offset, cluster_bytes)) {
            ++walk.cut.folders_cut;
            return Ok{};
        }
        if (!walk.folders.take(cluster_offset, cluster_bytes)) {
            return Ok{};
        }
        KESTREL_TRY_VOID(read_exact(source, cluster_offset, buffer));
        for (std::size_t j = 0; (j + 1) * entry_bytes <= buffer.size(); ++j) {
            const auto entry =
                std::span<const std::uint8_t>(buffer).subspan(j * entry_bytes, entry_bytes);
            const std::uint8_t first = entry[0];
            const std::uint8_t attributes = entry[11];
            // A 0 first byte ends the whole folder, including its later clusters.
            if (first == 0x00) {
                return Ok{};
            }
            if (attributes == 0x0F) {
                add_slot(state, entry);
                continue;
            }
            // Entries with attribute bit 0x08 are skipped and break any slot run.
            if ((attributes & 0x08) != 0) {
                state.run.clear();
                continue;
            }
            const std::uint16_t high = le16(entry, 20);
            const std::uint16_t low = le16(entry, 26);
            const std::uint32_t size = le32(entry, 28);
            const bool deleted = first == deleted_mark;
            const bool directory = (attributes & 0x10) != 0;
            // A live entry resets the run and cursor, so start rebuilding spans only consecutive
            // deleted entries.
            if (!deleted) {
                state.run.clear();
                state.cursor = {};
                const std::uint32_t child = (std::uint32_t{high} << 16) | low;
                // child > 1 and the name test keep entries pointing at the root or at the parent
                // from being walked again.
                if (directory && child > 1) {
                    const std::string name = short_entry_name(entry, false);
                    if (name != "." && name != "..") {
                        KESTREL_TRY_VOID(walk_fat32_directory(fat, volume, child, depth + 1, walk));
                    }
                }
                continue;
            }
            // The run is used up by this entry whether or not it yields a name.
            std::optional<std::string> long_name = deleted_long_name(state.run, entry);
            state.run.clear();
            // Deleted folders and empty files are not listed, and they break the cursor run.
            if (directory || size == 0) {
                state.cursor = {};
                continue;
            }
            std::string name = long_name ? *long_name : short_entry_name(entry, true);
            // A high word that really was 0 can be rebuilt onto another file's data: the stored
            // cluster is kept where its content is the kind the name promises and the rebuilt
            // one's is not.
            const std::optional<DetectedKind> named_kind = detect_kind_from_extension(name);
            // True only when the name's extension implies a kind and the cluster's content scores
            // as that kind; an invalid cluster gives false.
            const auto reads_as_named = [&](std::uint32_t c) {
                auto at = fat32_cluster_offset(volume, c);
                return named_kind && at &&
                       score_candidate(source, *at, size, name, false).detected_kind == named_kind;
            };
            const std::uint32_t start = next_start_cluster(
                state.cursor, high, low, size, cluster_bytes, volume.cluster_count,
                [&](std::uint32_t stored, std::uint32_t rebuilt) {
                    return reads_as_named(stored) && !reads_as_named(rebuilt);
                });
            // A value below 2 names no data cluster.
            if (start < 2) {
                continue;
            }
            if (start >= limit) {
                ++walk.outside_data_area; // listed in the volume's warnings
                continue;
            }
            std::uint64_t position = 0;
            // Byte offset of this entry in the image, used in the candidate id.
            if (!checked_add(cluster_offset, std::uint64_t{j} * entry_bytes, position)) {
                return err(RecoveryError::byte_range_overflow());
            }
            // Collects chain offsets for the clusters the size needs, using this volume's follower
            // and converter.
            ClusterOffsets cluster_offsets = walk.chains.offsets(
                start, clusters_needed(size, cluster_bytes),
                [&](std::uint32_t from, std::size_t n) {
                    return follow_fat32_chain(fat, volume.fat_offset, volume.cluster_count, from,
                                              n);
                },
                [&](std::uint32_t c) { return fat32_cluster_offset(volume, c); });
            // start is already within the data area, so this can only fail on overflow.
            KESTREL_TRY(const std::uint64_t data_offset, fat32_cluster_offset(volume, start));
            // A single offset does not count as a chain, so the file is taken as contiguous.
            const bool has_chain = cluster_offsets.size() >= 2;
            if (!walk.cut.holds_file(cluster_offsets, has_chain, data_offset, size,
                                     cluster_bytes)) {
                ++walk.cut.files_left_out;
                continue;
            }
            CandidateScore score = score_candidate(source, data_offset, size, name, has_chain);
            if (long_name) {
                score.validation_notes.emplace_back(long_name_note);
            }

            RecoveryCandidate candidate;
            candidate.id =
                "fat32:" + std::to_string(volume.partition_index) + ":" + std::to_string(position);
            candidate.name = std::move(name);
            candidate.validation_notes = std::move(score.validation_notes);
            candidate.cluster_offsets = std::move(cluster_offsets);
            candidate.size = size;
            candidate.data_offset = data_offset;
            candidate.partition_index = volume.partition_index;
            candidate.first_cluster = start;
            candidate.cluster_size = cluster_bytes;
            candidate.deleted = true;
            candidate.file_system = FileSystemKind::Fat32;
            candidate.recoverability =
                has_chain ? Recoverability::FatChain : Recoverability::ContiguousLikely;
            candidate.confidence = score.confidence;
            candidate.detected_kind = score.detected_kind;
            candidate.confidence_score = score.confidence_score;
            walk.candidates.push_back(std::move(candidate));
        }
        // Moves to the folder's next cluster; none ends the loop.
        KESTREL_TRY(cluster, next_fat32_cluster(fat, volume.fat_offset, limit, *cluster));
    }
    return Ok{};
}

// Reads BPB fields at fixed offsets, using the 32-bit total when the 16-bit one is 0. For example,
// 512-byte sectors, 32 reserved and 2 FATs of 1000 sectors give a FAT at offset + 16384 and data
// at offset + 1040384.
Result<Fat32Layout, RecoveryError> fat32_layout(std::span<const std::uint8_t> boot_sector,
                                                std::uint64_t offset) {
    const std::uint32_t bytes_per_sector = le16(boot_sector, 11);
    const std::uint32_t sectors_per_cluster = boot_sector[13];
    const std::uint32_t reserved = le16(boot_sector, 14);
    const std::uint32_t fat_count = boot_sector[16];
    const std::uint16_t total16 = le16(boot_sector, 19);
    const std::uint32_t total_sectors = total16 != 0 ? total16 : le32(boot_sector, 32);
    const std::uint32_t sectors_per_fat = le32(boot_sector, 36);
    // The power-of-two test also rejects a zero cluster size.
    if (bytes_per_sector < 512 || !is_power_of_two(bytes_per_sector) ||
        !is_power_of_two(sectors_per_cluster) || fat_count == 0 || sectors_per_fat == 0) {
        return err(RecoveryError::invalid_structure("invalid FAT32 BPB"));
    }
    Fat32Layout layout;
    layout.root_cluster = le32(boot_sector, 44);
    Fat32Volume& volume = layout.volume;
    volume.bytes_per_sector = bytes_per_sector;
    volume.sectors_per_cluster = sectors_per_cluster;
    if (!checked_add(offset, std::uint64_t{reserved} * bytes_per_sector, volume.fat_offset)) {
        return err(RecoveryError::byte_range_overflow());
    }
    const std::uint64_t fat_area = std::uint64_t{fat_count} * sectors_per_fat;
    const std::uint64_t first_data_sector = reserved + fat_area;
    if (fat_area > UINT32_MAX || first_data_sector > UINT32_MAX ||
        !checked_add(offset, first_data_sector * bytes_per_sector, volume.data_offset)) {
        return err(RecoveryError::byte_range_overflow());
    }
    if (total_sectors < first_data_sector) {
        return err(RecoveryError::invalid_structure("FAT32 data area underflow"));
    }
    layout.data_sectors = total_sectors - static_cast<std::uint32_t>(first_data_sector);
    // Divides by the power-of-two cluster size with a shift; 8000 data sectors at 8 per cluster
    // give 1000 clusters.
    volume.cluster_count = layout.data_sectors >> std::countr_zero(sectors_per_cluster);
    return layout;
}

// Offsets of the boot sector, FAT and root's first cluster, stopping at the first that cannot be
// derived.
std::vector<std::uint64_t> fat32_structure_offsets(std::span<const std::uint8_t> boot_sector,
                                                   std::uint64_t offset) {
    std::vector<std::uint64_t> out{offset};
    if (auto layout = fat32_layout(boot_sector, offset)) {
        out.push_back(layout->volume.fat_offset);
        if (auto root = fat32_cluster_offset(layout->volume, layout->root_cluster)) {
            out.push_back(*root);
        }
    }
    return out;
}

// Builds the layout and cut, walks the whole tree from the root cluster, then adds warnings from
// the walk's counts.
Result<FileSystemScan, RecoveryError> scan_fat32(ImageFileSource& source, std::uint64_t capacity,
                                                 std::uint64_t offset,
                                                 std::uint32_t partition_index,
                                                 std::span<const std::uint8_t> boot_sector,
                                                 FolderReads& folders) {
    KESTREL_TRY(const Fat32Layout layout, fat32_layout(boot_sector, offset));
    Fat32Volume volume = layout.volume;
    volume.partition_index = partition_index;
    // The walk claims folders through this partition's view of the FolderReads shared across
    // volumes.
    Fat32Walk walk(VolumeFolderReads(folders, partition_index));
    // The cut covers the data area from data_offset for all its data sectors.
    KESTREL_TRY(walk.cut, volume_cut(capacity, volume.data_offset,
                                     std::uint64_t{layout.data_sectors} * volume.bytes_per_sector));

    FileSystemScan scan;
    scan.partition_index = partition_index;
    scan.kind = FileSystemKind::Fat32;
    // Label text from the 11 bytes starting at byte 71.
    scan.label = volume_label_text(boot_sector.subspan(71, 11));
    FatEntryReader fat(source);
    KESTREL_TRY_VOID(walk_fat32_directory(fat, volume, layout.root_cluster, 0, walk));
    scan.candidates = std::move(walk.candidates);
    scan.warnings = {
        "Deleted FAT32 long-file-name entries are used only when their structure is consistent "
        "and their shared checksum is compatible with the retained short-name bytes.",
        "Complete preserved FAT32 FAT chains are followed, including fragmented files.",
        "Deleted files with cleared or incomplete FAT chains are recovered contiguously and "
        "remain an explicit limitation.",
        "If FAT32 deletion cleared a starting cluster's high word, consecutive deleted entries "
        "are used to reconstruct the smallest plausible cluster number.",
    };
    if (walk.outside_data_area != 0) {
        scan.warnings.push_back("Deleted entries skipped because their start cluster lies outside "
                                "the FAT32 data area: " +
                                std::to_string(walk.outside_data_area) + ".");
    }
    // A too-deep folder that was also read through a shorter path is not reported as unread.
    std::erase_if(walk.too_deep, [&](std::uint32_t c) { return walk.visited.contains(c); });
    if (!walk.too_deep.empty()) {
        scan.warnings.push_back("Folders not read because they lie deeper than 32 levels: " +
                                std::to_string(walk.too_deep.size()) +
                                "; files in them are not listed.");
    }
    walk.folders.put_warning(scan.warnings);
    walk.cut.put_warnings(scan.warnings);
    return scan;
}

} // namespace kestrel::core
