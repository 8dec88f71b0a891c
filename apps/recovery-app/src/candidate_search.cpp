/*
 * Decides which scan candidates a search query shows, either by a direct test for each candidate
 * or through a prebuilt index. The index lower-cases each name once, packs the names into one
 * string and keeps each candidate's enum fields. A query is matched by testing every label once
 * into LabelHits and then reading each entry's flags, so only the name needs a substring search.
 * The last query's rows are cached, and callers keep the index in step with the scans by checking
 * its shape.
 */
#include "candidate_search.hpp"

#include "candidate_labels.hpp"
#include "kestrel/core/platform/lowercase.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <array>

namespace kestrel::app {

namespace {

using core::Confidence;
using core::DetectedKind;
using core::FileSystemKind;
using core::Recoverability;

constexpr std::array all_file_systems = {FileSystemKind::Fat32, FileSystemKind::Exfat,
                                         FileSystemKind::Unknown};
constexpr std::array all_recoverabilities = {
    Recoverability::ContiguousLikely, Recoverability::FatChain, Recoverability::MetadataOnly};
constexpr std::array all_confidences = {Confidence::High, Confidence::Medium, Confidence::Low};
constexpr std::size_t detected_kind_count = 15;
// Fails to compile if Sqlite's numeric value moves, for example when a kind is inserted before it;
// the kind table below relies on values 0 to 14.
static_assert(static_cast<std::size_t>(DetectedKind::Sqlite) + 1 == detected_kind_count);

bool contains(std::string_view text, std::string_view query) {
    return text.find(query) != std::string_view::npos;
}

bool label_contains(std::string_view label, std::string_view query) {
    // Labels are lower-cased for each test, so an ASCII label such as FAT32 matches the query fat,
    // while Korean text, which has no case, passes through unchanged.
    return contains(core::platform::to_lower_full(label), query);
}

// ASCII lower-cases the same under the full mapping, and most names are ASCII: spare them ICU.
std::string lower_name(std::string_view name) {
    // Any byte of 0x80 or above belongs to a multibyte UTF-8 character, so the whole name takes
    // the full mapping.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        return core::platform::to_lower_full(name);
    }
    std::string out(name);
    for (char& c : out) {
        // For example, DSC_0042.JPG becomes dsc_0042.jpg; digits and punctuation stay as they are.
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::uint8_t kind_slot(const std::optional<DetectedKind>& kind) {
    // Slot 0 means no kind was detected, and each kind takes its value plus one, for example value
    // 3 goes to slot 4; the kind table therefore has detected_kind_count + 1 entries.
    return kind ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*kind) + 1) : 0;
}

// Which label of each table holds the query: a few dozen tests per query, not per candidate.
struct LabelHits {
    std::array<bool, all_file_systems.size()> file_system{};
    std::array<bool, all_recoverabilities.size()> recoverability{};
    std::array<bool, all_confidences.size()> confidence{};
    std::array<bool, detected_kind_count + 1> kind{};

    // Each table is indexed by the enumerator's numeric value, which is how matching() reads an
    // entry's stored fields.
    explicit LabelHits(std::string_view query) {
        for (const auto value : all_file_systems) {
            file_system[static_cast<std::size_t>(value)] =
                label_contains(file_system_label(value), query);
        }
        for (const auto value : all_recoverabilities) {
            recoverability[static_cast<std::size_t>(value)] =
                label_contains(recoverability_label(value), query);
        }
        for (const auto value : all_confidences) {
            confidence[static_cast<std::size_t>(value)] =
                label_contains(confidence_label(value), query);
        }
        kind[0] = label_contains(detected_kind_label(std::nullopt), query);
        for (std::size_t k = 0; k < detected_kind_count; ++k) {
            // Kinds are made by casting 0 to 14, the range the static_assert ties to the enum.
            kind[k + 1] = label_contains(detected_kind_label(static_cast<DetectedKind>(k)), query);
        }
    }
};

} // namespace

std::string candidate_search_query(std::string_view filter_text) {
    // The text is trimmed first, so a query of only spaces becomes empty and matches everything.
    return core::platform::to_lower_full(core::trim_white_space(filter_text));
}

bool candidate_matches_query(const core::RecoveryCandidate& candidate, std::string_view query) {
    if (query.empty()) {
        return true;
    }
    // The name is lower-cased on every call; the index avoids this cost for each frame.
    return contains(core::platform::to_lower_full(candidate.name), query) ||
           label_contains(file_system_label(candidate.file_system), query) ||
           label_contains(recoverability_label(candidate.recoverability), query) ||
           label_contains(detected_kind_label(candidate.detected_kind), query) ||
           label_contains(confidence_label(candidate.confidence), query);
}

CandidateSearchIndex::CandidateSearchIndex(const std::vector<core::FileSystemScan>& scans) {
    // The size of each scan is recorded, so has_shape_of can later compare candidate counts.
    std::size_t total = 0;
    for (const auto& scan : scans) {
        total += scan.candidates.size();
        scan_sizes_.push_back(scan.candidates.size());
    }
    entries_.reserve(total);
    for (std::size_t s = 0; s < scans.size(); ++s) {
        const auto& candidates = scans[s].candidates;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            const core::RecoveryCandidate& candidate = candidates[c];
            const std::string lower = lower_name(candidate.name);
            // Each entry records where its lower-cased name starts in names_ before that name is
            // appended; for example, names of lengths 5 and 8 give offsets 0 and 5.
            entries_.push_back({{s, c},
                                names_.size(),
                                lower.size(),
                                candidate.file_system,
                                candidate.recoverability,
                                candidate.confidence,
                                kind_slot(candidate.detected_kind)});
            names_ += lower;
        }
    }
}

bool CandidateSearchIndex::has_shape_of(const std::vector<core::FileSystemScan>& scans) const {
    // The four-iterator equal also compares lengths, so a different number of scans fails without
    // reading past either range.
    return std::equal(scans.begin(), scans.end(), scan_sizes_.begin(), scan_sizes_.end(),
                      [](const core::FileSystemScan& scan, std::size_t size) {
                          return scan.candidates.size() == size;
                      });
}

const std::vector<CandidateRef>& CandidateSearchIndex::matching(std::string_view query) {
    // The cache holds one query only; the returned reference stays valid until a call with a
    // different query refills the vector.
    if (cached_ && cached_query_ == query) {
        return cached_rows_;
    }
    cached_rows_.clear();
    if (query.empty()) {
        for (const Entry& entry : entries_) {
            cached_rows_.push_back(entry.ref);
        }
    } else {
        const LabelHits hits(query);
        const std::string_view names = names_;
        for (const Entry& entry : entries_) {
            // A candidate matches when any of its label slots was hit or its name contains the
            // query; each label test is one array read.
            if (hits.file_system[static_cast<std::size_t>(entry.file_system)] ||
                hits.recoverability[static_cast<std::size_t>(entry.recoverability)] ||
                hits.confidence[static_cast<std::size_t>(entry.confidence)] ||
                hits.kind[entry.kind] ||
                contains(names.substr(entry.name_begin, entry.name_length), query)) {
                cached_rows_.push_back(entry.ref);
            }
        }
    }
    cached_query_.assign(query);
    cached_ = true;
    return cached_rows_;
}

std::vector<std::string> visible_candidate_ids(const std::vector<core::FileSystemScan>& scans,
                                               std::string_view query) {
    std::vector<std::string> ids;
    for (const auto& scan : scans) {
        for (const auto& candidate : scan.candidates) {
            if (candidate_matches_query(candidate, query)) {
                ids.push_back(candidate.id);
            }
        }
    }
    return ids;
}

std::vector<std::string> visible_candidate_ids(const std::vector<core::FileSystemScan>& scans,
                                               CandidateSearchIndex& index,
                                               std::string_view query) {
    // Only counts are compared, so the index must be replaced by its owner when contents change at
    // equal counts; a rebuild also empties the measured grid widths.
    if (!index.has_shape_of(scans)) {
        index = CandidateSearchIndex(scans);
    }
    std::vector<std::string> ids;
    for (const CandidateRef& ref : index.matching(query)) {
        // Refs index straight into scans, which is valid because the shape check has just passed.
        ids.push_back(scans[ref.scan].candidates[ref.candidate].id);
    }
    return ids;
}

std::vector<core::RecoveryCandidate>
selected_candidates(const std::vector<core::FileSystemScan>& scans,
                    const std::set<std::string>& selected_ids) {
    std::vector<core::RecoveryCandidate> selected;
    // With no selection, the walk over every candidate is skipped.
    if (selected_ids.empty()) {
        return selected;
    }
    for (const auto& scan : scans) {
        for (const auto& candidate : scan.candidates) {
            // Each candidate is tested against the set, so the order follows the scans, and two
            // candidates that share a selected id are both returned.
            if (selected_ids.contains(candidate.id)) {
                selected.push_back(candidate);
            }
        }
    }
    return selected;
}

} // namespace kestrel::app
