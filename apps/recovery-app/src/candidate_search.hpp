// Which candidates the search shows and which the selection names.
#pragma once

#include "kestrel/core/records.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

// The filter text with surrounding Unicode white space removed, in full Unicode lower case.
std::string candidate_search_query(std::string_view filter_text);

// An empty query matches everything; otherwise the query must occur in the lower-cased name or
// in one of the candidate's file-system, recovery-method, type and confidence labels.
bool candidate_matches_query(const core::RecoveryCandidate& candidate, std::string_view query);

// Where a candidate sits: scans[scan].candidates[candidate].
struct CandidateRef {
    std::size_t scan = 0;
    std::size_t candidate = 0;

    bool operator==(const CandidateRef&) const = default;
};

// The lower-cased texts of one scan result, built once, so that filtering a large scan every
// frame does not lower-case every name again. Build a new index whenever the scans change.
class CandidateSearchIndex {
  public:
    CandidateSearchIndex() = default;
    explicit CandidateSearchIndex(const std::vector<core::FileSystemScan>& scans);

    // The candidates that match, in scan order and candidate order. The rows of the last query
    // are kept, so asking again with the same query costs nothing.
    const std::vector<CandidateRef>& matching(std::string_view query);

    std::size_t candidate_count() const { return entries_.size(); }
    // Same number of scans and of candidates in each: a cheap guard against a stale index.
    bool has_shape_of(const std::vector<core::FileSystemScan>& scans) const;

    // The column widths the candidate grid measured over these scans, kept as long as the index
    // (empty until measured), so a large scan is measured once and not every frame.
    std::vector<float>& grid_widths() { return grid_widths_; }

  private:
    struct Entry {
        CandidateRef ref;
        std::size_t name_begin = 0;
        std::size_t name_length = 0;
        core::FileSystemKind file_system{};
        core::Recoverability recoverability{};
        core::Confidence confidence{};
        std::uint8_t kind = 0; // DetectedKind + 1; 0 when none was detected
    };
    std::string names_; // every lower-cased name, back to back
    std::vector<Entry> entries_;
    std::vector<std::size_t> scan_sizes_;
    bool cached_ = false;
    std::string cached_query_;
    std::vector<CandidateRef> cached_rows_;
    std::vector<float> grid_widths_;
};

// Ids of the candidates that match, in scan order and candidate order.
std::vector<std::string> visible_candidate_ids(const std::vector<core::FileSystemScan>& scans,
                                               std::string_view query);
// Same, over an index built from these scans (rebuilt first when it is stale).
std::vector<std::string> visible_candidate_ids(const std::vector<core::FileSystemScan>& scans,
                                               CandidateSearchIndex& index, std::string_view query);

// Copies of the candidates whose id is selected, in scan order and candidate order; ids that
// name no candidate are passed over.
std::vector<core::RecoveryCandidate>
selected_candidates(const std::vector<core::FileSystemScan>& scans,
                    const std::set<std::string>& selected_ids);

} // namespace kestrel::app
