// The recovery worker's job: selected candidates copied out of the image, read back and reported.
#pragma once

#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::app {

struct RecoveredFile {
    std::string candidate_id;
    std::string candidate_name;
    std::filesystem::path output_path;
    std::uint64_t expected_bytes = 0;
    std::uint64_t written_bytes = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> verification_error;
    std::string file_system;
    std::string detected_kind;
    std::string confidence;
    std::uint8_t confidence_score = 0;
    std::vector<std::string> validation_notes;

    bool operator==(const RecoveredFile&) const = default;
};

struct RecoveryFailure {
    std::string candidate_name;
    std::string error;

    bool operator==(const RecoveryFailure&) const = default;
};

struct RecoveryRun {
    std::filesystem::path output_folder;
    std::vector<RecoveredFile> files;
    std::vector<RecoveryFailure> failures;
    std::optional<std::filesystem::path> report_html_path;
    std::optional<std::filesystem::path> report_json_path;
    std::optional<std::string> report_error;

    bool operator==(const RecoveryRun&) const = default;
};

// Never fails: every problem is recorded in the run.
RecoveryRun run_recovery_job(const std::filesystem::path& image_path,
                             const std::vector<core::RecoveryCandidate>& candidates,
                             const std::filesystem::path& output_folder);

// The time the report is stamped with, asked once after the last candidate.
using ReportClock = std::function<std::chrono::system_clock::time_point()>;
RecoveryRun run_recovery_job(const std::filesystem::path& image_path,
                             const std::vector<core::RecoveryCandidate>& candidates,
                             const std::filesystem::path& output_folder, const ReportClock& clock);

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_text(std::span<const std::uint8_t> bytes);

struct OutputVerification {
    std::optional<std::string> sha256;
    std::optional<std::string> verification_error;

    bool operator==(const OutputVerification&) const = default;
};

// The written file read back from its start: its digest, and the first problem found (the
// file could not be read, or the bytes written or read back are not the candidate's size).
OutputVerification verify_output(const std::filesystem::path& output, std::uint64_t expected_bytes,
                                 std::uint64_t written_bytes);
// The same for a file already opened (or the failure to open it).
OutputVerification verify_opened(Result<core::platform::File, core::IoError> opened,
                                 std::uint64_t expected_bytes, std::uint64_t written_bytes);

} // namespace kestrel::app
