// The preview worker's job: a bounded, read-only look at one candidate.
#pragma once

#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::app {

struct PreviewPicture {
    std::vector<std::uint8_t> rgba; // 4 bytes a pixel, rows from the top
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t width = 0;  // at most 760
    std::uint32_t height = 0; // at most 520

    bool operator==(const PreviewPicture&) const = default;
};

struct CandidatePreview {
    core::RecoveryCandidate candidate;
    std::string sha256;
    std::string hex_dump;
    std::vector<std::string> notes;
    std::optional<std::string> text;
    std::optional<PreviewPicture> picture;
    std::uint64_t bytes_read = 0;
    bool whole_candidate = false;

    bool operator==(const CandidatePreview&) const = default;
};

Result<CandidatePreview, std::string>
build_candidate_preview(const std::filesystem::path& image_path, core::RecoveryCandidate candidate);

} // namespace kestrel::app
