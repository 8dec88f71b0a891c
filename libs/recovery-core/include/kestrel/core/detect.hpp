// File-type detection from content and extension, and the confidence score of a candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/core/image.hpp"
#include "kestrel/core/records.hpp"

namespace kestrel::core {

struct CandidateScore {
    std::vector<std::string> validation_notes;
    Confidence confidence = Confidence::Low;
    std::optional<DetectedKind> detected_kind;
    std::uint8_t confidence_score = 0;
};

// Never fails: a failed read lowers the score instead.
CandidateScore score_candidate(ImageFileSource& source, std::uint64_t data_offset,
                               std::uint64_t size, std::string_view name, bool has_chain);
std::optional<DetectedKind> detect_kind_from_content(std::span<const std::uint8_t> bytes);
std::optional<DetectedKind> detect_kind_from_extension(std::string_view name);

} // namespace kestrel::core
