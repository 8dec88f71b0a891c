/*
 * Copies each chosen candidate out of the disk image into an output folder, then reads every
 * written file back to hash it and check its size. run_recovery_job opens the folder once and
 * passes it to recover_one for each candidate in turn. recover_one opens the image, copies the
 * candidate under a name that does not overwrite an existing file, and verifies that file through
 * the same folder handle. Each candidate ends up either in the run's files or in its failures.
 * After the last candidate, the clock is read once and the report is written. A report failure is
 * only recorded and leaves the files untouched.
 */
#include "jobs/recovery_job.hpp"

#include "candidate_labels.hpp"
#include "jobs/scan_job.hpp"
#include "kestrel/core/errors.hpp"
#include "kestrel/core/image.hpp"
#include "kestrel/core/output_name.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/recover.hpp"
#include "report.hpp"

#include <vector>

namespace kestrel::app {

namespace {

// Read-back chunk of 1 MiB: a 3 MiB output takes three full reads, then a zero-length read that
// ends the loop.
constexpr std::size_t read_back_buffer_bytes = 1 << 20;

// Shared by both size checks, so the text is the same whether the copy's count or the read-back
// count differs.
std::string size_differs_text(std::uint64_t expected, std::uint64_t actual) {
    return "후보 크기 " + std::to_string(expected) + "와 출력 크기 " + std::to_string(actual) +
           "가 다릅니다.";
}

// The written file, or the failure text of this candidate.
Result<RecoveredFile, std::string> recover_one(const std::filesystem::path& image_path,
                                               const core::RecoveryCandidate& candidate,
                                               core::platform::Directory& folder) {
    // The image's identity is worked out and the image reopened for each candidate, so a failure
    // here is recorded against this candidate alone.
    KESTREL_TRY(core::DeviceIdentity identity, image_file_identity(image_path));
    auto source = core::open_image_source(image_path, std::move(identity));
    if (!source) {
        return err(core::display_source_error(source.error()));
    }
    // Each name is tried by naming the finished copy; none is looked up first.
    const auto recovered = core::recover_candidate_named(*source, candidate, folder);
    // The copy failed outright, for example on an I/O error, and is turned into display text.
    if (!recovered) {
        return err(core::display_recovery_error(recovered.error()));
    }
    // The copy succeeded but holds no name: no name could be found that leaves existing files
    // alone, and nothing is overwritten.
    if (!*recovered) {
        return err(std::string("기존 파일을 덮어쓰지 않는 출력 파일명을 만들 수 없습니다."));
    }
    // name is relative to the folder; written is the byte count the copy reports.
    const auto& [name, written] = **recovered;
    // Under its final name, so the digest is that of the file the user gets.
    OutputVerification verified = verify_opened(folder.open_read(name), candidate.size, written);
    // The labels are copied into owned strings so the record stands on its own in the run and the
    // report.
    return RecoveredFile{candidate.id,
                         candidate.name,
                         folder.path() / name,
                         candidate.size,
                         written,
                         std::move(verified.sha256),
                         std::move(verified.verification_error),
                         std::string(file_system_label(candidate.file_system)),
                         std::string(detected_kind_label(candidate.detected_kind)),
                         std::string(confidence_label(candidate.confidence)),
                         candidate.confidence_score,
                         candidate.validation_notes};
}

} // namespace

std::string hex_text(std::span<const std::uint8_t> bytes) {
    return core::platform::to_hex(bytes);
}

OutputVerification verify_output(const std::filesystem::path& output, std::uint64_t expected_bytes,
                                 std::uint64_t written_bytes) {
    return verify_opened(core::platform::File::open_read(output), expected_bytes, written_bytes);
}

OutputVerification verify_opened(Result<core::platform::File, core::IoError> opened,
                                 std::uint64_t expected_bytes, std::uint64_t written_bytes) {
    // Without an open file there is no digest, only the error text.
    if (!opened) {
        return {std::nullopt,
                "출력 파일을 SHA-256 검증용으로 열지 못했습니다: " + opened.error().text()};
    }
    core::platform::File file = std::move(opened).value();
    std::vector<std::uint8_t> buffer(read_back_buffer_bytes);
    core::platform::Sha256 digest;
    std::uint64_t read_back = 0;
    // Reads at growing offsets until a read returns zero bytes; read_back ends as the length
    // actually on disk.
    for (;;) {
        // Interrupted reads are repeated inside read_at.
        const auto n = file.read_at(read_back, buffer);
        if (!n) {
            return {std::nullopt, "출력 파일 SHA-256 계산 중 읽기 오류: " + n.error().text()};
        }
        if (*n == 0) {
            break;
        }
        // Only the n bytes just read are hashed, because the last chunk is usually shorter than
        // the buffer.
        digest.update(std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(*n)));
        read_back += *n;
    }
    OutputVerification verified{hex_text(digest.finish_copy()), std::nullopt};
    // Only the first mismatch is kept: expected 1000, written 1000 and read back 900 gives an
    // error that names 900.
    if (written_bytes != expected_bytes) {
        verified.verification_error = size_differs_text(expected_bytes, written_bytes);
    } else if (read_back != expected_bytes) {
        // What is on disk counts, not what the copy says it wrote.
        verified.verification_error = size_differs_text(expected_bytes, read_back);
    }
    // The digest is returned even when a size error is set.
    return verified;
}

RecoveryRun run_recovery_job(const std::filesystem::path& image_path,
                             const std::vector<core::RecoveryCandidate>& candidates,
                             const std::filesystem::path& output_folder, const ReportClock& clock) {
    RecoveryRun run;
    run.output_folder = output_folder;
    // Opened once: names are looked up and files made in this folder, not through its path again.
    auto folder = core::platform::Directory::open(output_folder);
    for (const core::RecoveryCandidate& candidate : candidates) {
        // If the folder could not be opened, every candidate gets the same failure, so failures
        // still has one entry per candidate.
        auto recovered =
            folder ? recover_one(image_path, candidate, *folder)
                   : Result<RecoveredFile, std::string>(err(
                         core::display_recovery_error(core::RecoveryError::io(folder.error()))));
        if (recovered) {
            run.files.push_back(std::move(recovered).value());
        } else {
            run.failures.push_back({candidate.name, std::move(recovered).error()});
        }
    }
    // Written even when every candidate failed; the clock is read here and only here.
    auto report = write_recovery_report(image_path, run, clock());
    if (report) {
        run.report_html_path = std::move(report->html);
        run.report_json_path = std::move(report->json);
    } else {
        // A report failure leaves files and failures as they are.
        run.report_error = std::move(report).error();
    }
    return run;
}

RecoveryRun run_recovery_job(const std::filesystem::path& image_path,
                             const std::vector<core::RecoveryCandidate>& candidates,
                             const std::filesystem::path& output_folder) {
    // The default clock is the system's wall-clock time.
    return run_recovery_job(image_path, candidates, output_folder,
                            [] { return std::chrono::system_clock::now(); });
}

} // namespace kestrel::app
