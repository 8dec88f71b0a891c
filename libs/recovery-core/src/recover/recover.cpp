/*
 * Copies recovery candidates out of a disk image into a folder, or reads their first bytes as a
 * preview. copy_candidate reads the file piece by piece, no piece larger than one cluster, either
 * along the candidate's list of cluster offsets or from one contiguous start offset, and writes
 * each piece by appending. Every recovery writes to an unnamed file first and gives it its name
 * only when the copy is complete, so a failed or cancelled copy leaves no file behind. The public
 * functions differ in how the name is chosen: given by the caller, taken from a path, or found by
 * trying free names in turn.
 */
#include "kestrel/core/recover.hpp"

#include "kestrel/core/output_name.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace kestrel::core {

namespace {

bool reads_along_chain(const RecoveryCandidate& candidate) {
    // A chain candidate with no offsets is read as one contiguous run from data_offset instead.
    return candidate.recoverability == Recoverability::FatChain &&
           !candidate.cluster_offsets.empty();
}

// No piece is ever longer than the file, so a tiny file on a volume with huge clusters does not
// allocate a whole cluster.
std::vector<std::uint8_t> piece_buffer(const RecoveryCandidate& candidate) {
    // Every piece is at most min(cluster_size, remaining bytes), which never exceeds this size, so
    // the buffer always fits a piece.
    const std::uint64_t size = std::min<std::uint64_t>(candidate.cluster_size, candidate.size);
    return std::vector<std::uint8_t>(static_cast<std::size_t>(size));
}

// Appended: a file under a temporary name can be cut or extended by another process, and a
// write at an offset of ours would hide that; at the end the length shows it.
Result<void, RecoveryError> write_piece(platform::NewFile& out,
                                        std::span<const std::uint8_t> piece) {
    auto written = out.append(piece);
    if (!written) {
        return err(RecoveryError::io(std::move(written).error()));
    }
    return Ok{};
}

Result<std::uint64_t, RecoveryError> copy_candidate(ImageFileSource& source,
                                                    const RecoveryCandidate& candidate,
                                                    platform::NewFile& out,
                                                    const CancelCheck& cancelled) {
    // These checks come before any read; a zero cluster size would give empty pieces, and the loop
    // below would never end.
    if (candidate.recoverability == Recoverability::MetadataOnly) {
        return err(
            RecoveryError::unsupported("candidate has metadata only and cannot be recovered"));
    }
    if (candidate.cluster_size == 0) {
        return err(RecoveryError::invalid_structure("candidate cluster size is zero"));
    }
    std::vector<std::uint8_t> buffer = piece_buffer(candidate);
    const auto copy_piece =
        [&](std::uint64_t at,
            std::uint64_t remaining) -> Result<std::span<std::uint8_t>, RecoveryError> {
        // Checked before each piece, so a cancel stops a long copy within one cluster.
        if (cancelled && cancelled()) {
            return err(RecoveryError::cancelled());
        }
        // For a 10000-byte file with 4096-byte clusters, the pieces are 4096, 4096 and 1808 bytes.
        const auto piece = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(candidate.cluster_size, remaining)));
        KESTREL_TRY_VOID(read_image_exact(source, at, piece));
        KESTREL_TRY_VOID(write_piece(out, piece));
        return piece;
    };

    std::uint64_t remaining = candidate.size;
    if (reads_along_chain(candidate)) {
        for (const std::uint64_t offset : candidate.cluster_offsets) {
            if (remaining == 0) {
                // Offsets beyond those the size needs are never read.
                break;
            }
            KESTREL_TRY(const auto piece, copy_piece(offset, remaining));
            remaining -= piece.size();
        }
        // A chain shorter than the size stops here; the caller compares the count with the size.
        return candidate.size - remaining;
    }

    std::uint64_t position = candidate.data_offset;
    while (remaining > 0) {
        KESTREL_TRY(const auto piece, copy_piece(position, remaining));
        // Checked after the read, so the next piece's start can never wrap past the end of the
        // 64-bit range.
        if (position > UINT64_MAX - piece.size()) {
            return err(RecoveryError::byte_range_overflow());
        }
        position += piece.size();
        remaining -= piece.size();
    }
    return candidate.size;
}

struct Copied {
    platform::NewFile file;
    // The byte count that copy_candidate reports, which can be less than the candidate's size for
    // a short chain.
    std::uint64_t written = 0;
};

// A cut-off copy under the candidate's name would pass for a recovered file: the file is written
// without it, to be named when complete. Dropped unnamed, it leaves nothing behind.
Result<Copied, RecoveryError> copy_unnamed(ImageFileSource& source,
                                           const RecoveryCandidate& candidate,
                                           platform::Directory& folder,
                                           const CancelCheck& cancelled) {
    // The unnamed file is created in the target folder, so it only needs a name to be published
    // there.
    auto created = folder.create_unnamed();
    if (!created) {
        return err(RecoveryError::io(std::move(created).error()));
    }
    Copied copied{std::move(created).value(), 0};
    KESTREL_TRY(copied.written, copy_candidate(source, candidate, copied.file, cancelled));
    // A cancel after the last piece still counts, so a cancelled copy is never named.
    if (cancelled && cancelled()) {
        return err(RecoveryError::cancelled());
    }
    return copied;
}

RecoveryError changed_meanwhile() {
    return RecoveryError::io(
        IoError::custom(IoErrorKind::InvalidData,
                        "the recovered file was changed by another process while it was written"));
}

} // namespace

Result<std::uint64_t, RecoveryError> recover_candidate(ImageFileSource& source,
                                                       const RecoveryCandidate& candidate,
                                                       platform::Directory& folder,
                                                       const std::filesystem::path& name,
                                                       const CancelCheck& cancelled) {
    KESTREL_TRY(Copied copied, copy_unnamed(source, candidate, folder, cancelled));
    // Publishing reports a taken name or a file changed meanwhile as results rather than errors;
    // both are turned into errors below, and the file stays unnamed.
    auto named = copied.file.publish(name);
    if (!named) {
        return err(RecoveryError::io(std::move(named).error()));
    }
    if (*named == platform::Naming::NameTaken) {
        return err(RecoveryError::destination_already_exists());
    }
    if (*named == platform::Naming::Changed) {
        return err(changed_meanwhile());
    }
    return copied.written;
}

Result<std::optional<RecoveredName>, RecoveryError>
recover_candidate_named(ImageFileSource& source, const RecoveryCandidate& candidate,
                        platform::Directory& folder, const CancelCheck& cancelled) {
    KESTREL_TRY(Copied copied, copy_unnamed(source, candidate, folder, cancelled));
    std::optional<RecoveryError> failed;
    // Each candidate name is tried by publishing it directly, so no check and later rename can
    // race with another process.
    const auto name = take_output_name(candidate.name, [&](const std::filesystem::path& n) {
        auto named = copied.file.publish(n);
        if (!named || *named == platform::Naming::Changed) {
            failed = named ? changed_meanwhile() : RecoveryError::io(std::move(named).error());
            // Returning true ends the search as though the name were taken; failed is checked
            // first, so that name is never reported.
            return true; // no further name is tried
        }
        // NameTaken returns false, and the next counted name is tried.
        return *named == platform::Naming::Named;
    });
    if (failed) {
        return err(std::move(*failed));
    }
    // No free name was found among all the tries, so the unnamed file is dropped and no name is
    // returned.
    if (!name) {
        return std::optional<RecoveredName>{};
    }
    return std::optional<RecoveredName>(RecoveredName{*name, copied.written});
}

Result<std::uint64_t, RecoveryError> recover_candidate(ImageFileSource& source,
                                                       const RecoveryCandidate& candidate,
                                                       const std::filesystem::path& output,
                                                       const CancelCheck& cancelled) {
    const std::filesystem::path name = output.filename();
    // A path ending in a separator or in "." or ".." has no file name to create.
    if (name.empty() || name == "." || name == "..") {
        return err(RecoveryError::io(
            IoError::custom(IoErrorKind::InvalidFilename, "output must include a file name")));
    }
    const std::filesystem::path parent = output.parent_path();
    // A bare file name is written into the current folder.
    auto folder = platform::Directory::open(parent.empty() ? std::filesystem::path(".") : parent);
    if (!folder) {
        return err(RecoveryError::io(std::move(folder).error()));
    }
    // An existing name fails before any data is copied; publish still refuses a name that appears
    // during the copy.
    if (folder->has_entry(name)) {
        return err(RecoveryError::destination_already_exists());
    }
    return recover_candidate(source, candidate, *folder, name, cancelled);
}

Result<std::vector<std::uint8_t>, RecoveryError>
read_candidate_preview(ImageFileSource& source, const RecoveryCandidate& candidate,
                       std::uint64_t max_bytes) {
    // A zero-length preview returns empty before any other check, even for a candidate that has
    // metadata only.
    const std::uint64_t n = std::min(max_bytes, candidate.size);
    if (n == 0) {
        return std::vector<std::uint8_t>{};
    }
    if (candidate.recoverability == Recoverability::MetadataOnly) {
        return err(
            RecoveryError::unsupported("candidate has metadata only and cannot be previewed"));
    }
    if (candidate.cluster_size == 0) {
        return err(RecoveryError::invalid_structure("candidate cluster size is zero"));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    std::uint64_t filled = 0;
    const auto next_piece = [&] {
        return std::span(bytes).subspan(
            static_cast<std::size_t>(filled),
            static_cast<std::size_t>(std::min<std::uint64_t>(candidate.cluster_size, n - filled)));
    };

    // Unlike a recovery, a preview needs every byte it asks for: a chain that is too short is an
    // error, not a shorter result.
    if (reads_along_chain(candidate)) {
        for (const std::uint64_t offset : candidate.cluster_offsets) {
            if (filled == n) {
                break;
            }
            const auto piece = next_piece();
            KESTREL_TRY_VOID(read_image_exact(source, offset, piece));
            filled += piece.size();
        }
        if (filled < n) {
            return err(RecoveryError::invalid_structure(
                "candidate cluster chain ended before preview length"));
        }
        return bytes;
    }

    std::uint64_t position = candidate.data_offset;
    // Each piece fills the next part of bytes in place, so no separate buffer is used.
    while (filled < n) {
        const auto piece = next_piece();
        KESTREL_TRY_VOID(read_image_exact(source, position, piece));
        if (position > UINT64_MAX - piece.size()) {
            return err(RecoveryError::byte_range_overflow());
        }
        position += piece.size();
        filled += piece.size();
    }
    return bytes;
}

} // namespace kestrel::core
