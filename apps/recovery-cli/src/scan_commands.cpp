/*
 * Carries out the scan, recover and recover-all commands over an image file. scan_image checks the
 * sector size and the file, opens it as a source, reads the partition table and scans the file
 * systems; all three commands start from the ScannedImage it returns. run_scan closes the image
 * and prints the report. run_recover and run_recover_all first call accept_interrupts, then scan,
 * then copy candidates through interruptible, which brackets each copy with begin_copy and
 * end_copy so an interrupt cancels the copy instead of ending the process. Output paths are
 * checked lexically and against canonical paths before any copy.
 */
#include "scan_commands.hpp"

#include "interrupt.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/identity.hpp"
#include "kestrel/core/output_name.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/lowercase.hpp"
#include "kestrel/core/recover.hpp"
#include "kestrel/core/scan.hpp"
#include "scan_documents.hpp"

#include <ostream>

namespace kestrel::cli {

namespace {

using core::platform::path_text;

// parent is empty for a bare name; file_name is empty when the path names no file.
struct SplitOutput {
    std::filesystem::path parent;
    std::optional<std::filesystem::path> file_name;
};

// Lexically, as a path's components: a trailing separator or "." names nothing, so "dir/" names
// the file "dir"; a last ".." or a bare root names no file at all.
SplitOutput split_output(std::filesystem::path output) {
    // "out/dir/" loses its empty last component and becomes "out/dir", parent "out", file "dir";
    // "/" has no relative path, so the loop stops at once.
    while (output.has_relative_path() && (output.filename().empty() || output.filename() == ".")) {
        output = output.parent_path();
    }
    SplitOutput split{output.parent_path(), std::nullopt};
    // "a/.." gives parent "a" and no file; "/" gives parent "/" and no file.
    if (output.has_relative_path() && output.filename() != "..") {
        split.file_name = output.filename();
    }
    return split;
}

// A copy during which an interrupt cancels it instead of ending the process under it.
template <class Copy> auto interruptible(const Copy& copy) -> decltype(copy(core::CancelCheck())) {
    // begin_copy fails unless the state is idle, as when an interrupt is already ending the
    // process; the output is then never touched.
    if (!begin_copy()) {
        return err(core::RecoveryError::cancelled());
    }
    // During the copy an interrupt only sets the request flag, which this cancel check reads.
    auto written = copy(core::CancelCheck(interrupt_requested));
    // Back to idle: from here an interrupt ends the process at once rather than waiting for a
    // check.
    end_copy();
    return written;
}

bool is_cancelled(const core::RecoveryError& error) {
    return error.kind() == core::RecoveryError::Kind::Cancelled;
}

Unexpected<std::string> cancelled_error() {
    return err(core::display_recovery_error(core::RecoveryError::cancelled()));
}

} // namespace

Result<ScannedImage, std::string> scan_image(const std::filesystem::path& image,
                                             std::uint32_t sector_size) {
    // x & (x - 1) is zero only for powers of two: 4096 & 4095 is 0 and passes, 520 & 519 is 512
    // and fails; the lower bound also rules out 0.
    if (sector_size < 512 || (sector_size & (sector_size - 1)) != 0) {
        return err(std::string("--sector-size must be a power of two and at least 512"));
    }
    const std::string image_text = path_text(image);
    // Asked first, so a missing file gives the "cannot inspect image" error.
    const auto length = core::platform::path_length(image);
    if (!length) {
        return err("cannot inspect image " + image_text + ": " + length.error().text());
    }
    // A drive, a folder or a pipe reads as nonsense or fails with an unrelated error later.
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(image, type_ec)) {
        return err("not an image file: " + image_text +
                   " (only image files are scanned; the image command makes one from a drive)");
    }
    auto source = core::open_image_source(
        image, core::file_backed_identity(image_text, *length, sector_size));
    if (!source) {
        return err(core::display_source_error(source.error()));
    }
    auto table = core::read_partition_table(*source, *length, sector_size);
    if (!table) {
        return err(core::display_recovery_error(table.error()));
    }
    auto scans = core::scan_file_systems(*source, *length, *table);
    if (!scans) {
        return err(core::display_recovery_error(scans.error()));
    }
    // The length read above serves as the image's size for the table read and the scans, and is
    // kept as capacity_bytes.
    return ScannedImage{std::move(source).value(), image_text, *length, std::move(table).value(),
                        std::move(scans).value()};
}

// Scans and their candidates are searched in order and the first match wins; the pointer is valid
// only while scans lives.
const core::RecoveryCandidate* find_candidate(const std::vector<core::FileSystemScan>& scans,
                                              std::string_view id) {
    for (const auto& scan : scans) {
        for (const auto& candidate : scan.candidates) {
            if (candidate.id == id) {
                return &candidate;
            }
        }
    }
    return nullptr;
}

// The output may not exist yet, so the canonical parent joined with the file name is compared with
// the canonical image.
Outcome check_output_path(const std::filesystem::path& image, const std::filesystem::path& output) {
    const auto canonical_image = core::platform::canonical_path(image);
    if (!canonical_image) {
        return err(canonical_image.error().text());
    }
    const SplitOutput split = split_output(output);
    // An empty parent stands for the current folder.
    const auto canonical_parent =
        core::platform::canonical_path(split.parent.empty() ? "." : split.parent);
    if (!canonical_parent) {
        return err(canonical_parent.error().text());
    }
    // Tested after the parent is resolved, so a missing parent folder is reported first.
    if (!split.file_name) {
        return err(std::string("output must include a file name"));
    }
    // Creating a file there fails only after the scan, with a bare "Is a directory".
    std::error_code type_ec;
    // split_output turns "dir/" into the file "dir"; this check refuses such trailing-separator
    // paths and existing folders. With the error_code overload, a failed query counts as not a
    // folder.
    if (!output.has_filename() || output.filename() == "." ||
        std::filesystem::is_directory(output, type_ec)) {
        return err("output is a folder, not a file: " + path_text(output));
    }
    if (*canonical_parent / *split.file_name == *canonical_image) {
        return err(std::string("source and output paths must be different"));
    }
    return Ok{};
}

// lower_prefix must already be lowercased; names are compared after the same full lowercasing. No
// prefix selects every candidate, in scan order.
std::vector<core::RecoveryCandidate>
select_candidates(const std::vector<core::FileSystemScan>& scans,
                  const std::optional<std::string>& lower_prefix) {
    std::vector<core::RecoveryCandidate> selected;
    for (const auto& scan : scans) {
        for (const auto& candidate : scan.candidates) {
            if (!lower_prefix ||
                core::platform::to_lower_full(candidate.name).starts_with(*lower_prefix)) {
                selected.push_back(candidate);
            }
        }
    }
    return selected;
}

Outcome recover_scanned(ScannedImage& scanned, const command::Recover& cmd, Console console) {
    const core::RecoveryCandidate* candidate = find_candidate(scanned.scans, cmd.id);
    if (candidate == nullptr) {
        return err("candidate not found: " + cmd.id);
    }
    // After the lookup, so an unknown id is reported even when the output is bad.
    KESTREL_TRY_VOID(check_output_path(cmd.image, cmd.output));
    const auto written = interruptible([&](const core::CancelCheck& cancelled) {
        return core::recover_candidate(scanned.source, *candidate, cmd.output, cancelled);
    });
    if (!written) {
        return err(core::display_recovery_error(written.error()));
    }
    // An interrupt that came as the copy finished: the file is whole, the command still cancelled.
    if (interrupt_requested()) {
        return cancelled_error();
    }
    // Printed only after a whole copy with no interrupt.
    console.out << "RESULT=KESTREL_RECOVERY_OK\n"
                << "CANDIDATE_ID=" << candidate->id << '\n'
                << "OUTPUT=" << path_text(cmd.output) << '\n'
                << "BYTES_WRITTEN=" << *written << '\n';
    return Ok{};
}

Outcome recover_all_scanned(ScannedImage& scanned, const command::RecoverAll& cmd,
                            const std::filesystem::path& canonical_folder, Console console) {
    std::optional<std::string> lower_prefix;
    if (cmd.name_prefix) {
        // Lowered once with the same function used on every name.
        lower_prefix = core::platform::to_lower_full(*cmd.name_prefix);
    }
    const std::vector<core::RecoveryCandidate> selected =
        select_candidates(scanned.scans, lower_prefix);
    // An empty selection fails instead of printing an empty summary.
    if (selected.empty()) {
        return err(std::string("no recovery candidates matched the requested filter"));
    }

    // The folder is resolved once and held: every file of the run lands in this very folder.
    auto folder = core::platform::Directory::open(canonical_folder);
    if (!folder) {
        return err("cannot open output directory " + path_text(canonical_folder) + ": " +
                   folder.error().text());
    }

    BatchRecoverySummary summary;
    summary.image = path_text(cmd.image);
    summary.output_directory = path_text(canonical_folder);
    summary.name_prefix = cmd.name_prefix;
    for (const core::RecoveryCandidate& candidate : selected) {
        // Catches an interrupt that came as the previous copy finished; no summary is printed.
        if (interrupt_requested()) {
            return cancelled_error();
        }
        BatchRecoveryItem item{candidate.id, candidate.name, std::nullopt, 0, std::nullopt};
        // Each name is tried by naming the finished copy: the image, whose name is taken, is
        // never written over, and no name is looked up first.
        const auto written = interruptible([&](const core::CancelCheck& cancelled) {
            return core::recover_candidate_named(scanned.source, candidate, *folder, cancelled);
        });
        // An empty inner value means no free name was found; that aborts the whole batch instead
        // of recording one failure.
        if (written && !*written) {
            return err(std::string("cannot create a non-overwriting output file name"));
        }
        if (written) {
            item.output = path_text(canonical_folder / (*written)->name);
            item.bytes_written = (*written)->bytes_written;
            ++summary.recovered_count;
        } else if (is_cancelled(written.error())) {
            return err(core::display_recovery_error(written.error()));
        } else {
            item.error = core::display_recovery_error(written.error());
            ++summary.failed_count;
        }
        summary.items.push_back(std::move(item));
    }
    // Every loop pass either pushes one item or returns, so here this equals selected.size().
    summary.selected_count = summary.items.size();
    if (interrupt_requested()) {
        return cancelled_error();
    }

    write_batch_recovery_summary(console.out, summary);
    // The summary is printed even with failures: 3 selected and 1 failed prints it, then fails
    // with "batch recovery completed with 1 failures".
    if (summary.failed_count > 0) {
        return err("batch recovery completed with " + std::to_string(summary.failed_count) +
                   " failures");
    }
    return Ok{};
}

Outcome run_scan(const command::Scan& cmd, Console console) {
    KESTREL_TRY(ScannedImage scanned, scan_image(cmd.image, cmd.sector_size));
    {
        // Moving the source into this block's local closes the image when the brace ends.
        core::ImageFileSource closing = std::move(scanned.source);
    } // the image is closed before printing
    write_scan_report(console.out, scanned.image, scanned.capacity_bytes, scanned.partition_table,
                      scanned.scans);
    return Ok{};
}

Outcome run_recover(const command::Recover& cmd, Console console) {
    // False means an interrupt was recorded before this point, so the command ends before the
    // scan.
    if (!accept_interrupts()) {
        return cancelled_error();
    }
    KESTREL_TRY(ScannedImage scanned, scan_image(cmd.image, cmd.sector_size));
    return recover_scanned(scanned, cmd, console);
}

Outcome run_recover_all(const command::RecoverAll& cmd, Console console) {
    if (!accept_interrupts()) {
        return cancelled_error();
    }
    // Made before the scan so the folder exists for canonical_path; its canonical form is what
    // gets opened and printed.
    if (auto made = core::platform::create_directory_all(cmd.output_directory); !made) {
        return err("cannot create output directory " + path_text(cmd.output_directory) + ": " +
                   made.error().text());
    }
    const auto folder = core::platform::canonical_path(cmd.output_directory);
    if (!folder) {
        return err(folder.error().text());
    }
    KESTREL_TRY(ScannedImage scanned, scan_image(cmd.image, cmd.sector_size));
    return recover_all_scanned(scanned, cmd, *folder, console);
}

} // namespace kestrel::cli
