// Steps 4 to 6: the conditions of the candidate and recovery buttons, the recovery start and the
// opening of results.
#pragma once

#include "app.hpp"
#include "candidate_search.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::app {

// The buttons that act on candidates work only on the results of the last good scan: after a
// failed rescan the candidates on screen may no longer match the image.
bool candidate_actions_enabled(const RecoveryApp& app);
bool search_field_enabled(const RecoveryApp& app);
bool clear_search_enabled(const RecoveryApp& app);
bool select_all_enabled(const RecoveryApp& app);
bool checkboxes_enabled(const RecoveryApp& app);
bool preview_enabled(const RecoveryApp& app);

bool scan_enabled(const RecoveryApp& app);
const char* scan_button_label(const RecoveryApp& app);
bool open_session_enabled(const RecoveryApp& app);
bool save_session_enabled(const RecoveryApp& app);
bool select_visible_enabled(const RecoveryApp& app, std::uint64_t visible_count);
bool unselect_enabled(const RecoveryApp& app);
bool recover_enabled(const RecoveryApp& app);

// The query of the filter text and the rows it shows, over the app's index of the scans.
const std::vector<CandidateRef>& visible_rows(RecoveryApp& app, std::string_view query);

void select_all_candidates(RecoveryApp& app);
// Adds the shown candidates to the selection; earlier ones stay.
void select_visible_candidates(RecoveryApp& app, std::string_view query);

// The same-disk check of the recovery folder against the selected source drive.
Result<void, std::string> check_recovery_destination(RecoveryApp& app,
                                                     const core::ExternalDrive& drive,
                                                     const std::filesystem::path& folder);

// "5. 선택 파일 복구·검증": gates, folder dialog, same-disk check, then the recovery thread.
void start_recovery(RecoveryApp& app);

// Starts the opener; a failure shows the "결과 열기" guidance.
void open_result(RecoveryApp& app, const std::filesystem::path& path);

// Counts of the result step: recovered, digested (SHA-256 and no warning), failed.
struct ResultCounts {
    std::size_t recovered = 0;
    std::size_t digested = 0;
    std::size_t failed = 0;
};
ResultCounts result_counts(const RecoveryRun& run);
// "✓ {} → {} ({}) · SHA-256 {}" for one recovered file.
std::string result_row_text(const RecoveredFile& file);

} // namespace kestrel::app
