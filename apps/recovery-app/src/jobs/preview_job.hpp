// The preview worker's job: a bounded, read-only look at one candidate.
#pragma once

#include "kestrel/core/records.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

struct PreviewPicture {
    std::vector<std::uint8_t> rgba; // 4 bytes a pixel, rows from the top
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t width = 0;  // at most 760
    std::uint32_t height = 0; // at most 520
    bool damaged = false;     // part of it could not be read and is filled in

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

// Reads a bounded prefix of the candidate from the image (never from a drive) and prepares what
// the preview window shows. Only opening and reading fail; a picture that cannot be decoded
// becomes a note.
Result<CandidatePreview, std::string>
build_candidate_preview(const std::filesystem::path& image_path, core::RecoveryCandidate candidate);

// The steps after reading: notes, picture, text, dump and digest over the bytes read.
CandidatePreview describe_candidate_bytes(core::RecoveryCandidate candidate,
                                          std::vector<std::uint8_t> bytes);

// The read limit for a candidate: its whole size for a picture of at most 32 MiB, else 64 KiB.
std::uint64_t preview_read_limit(const core::RecoveryCandidate& candidate);

// The six kinds the preview decodes as pictures; none for a candidate without a kind.
bool is_preview_image_kind(std::optional<core::DetectedKind> kind);

// The first `count` characters (code points) of UTF-8 text; all of it when shorter.
std::string take_chars(std::string_view text, std::size_t count);

} // namespace kestrel::app
