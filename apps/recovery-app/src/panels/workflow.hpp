// The sections of the central panel and the pieces they are made of.
#pragma once

#include "app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

// Step 1: the start checklist, the only place that sets `acknowledged`.
void safety_checklist_ui(RecoveryApp& app);
// Step 3: the selected drive's box, and the two imaging buttons.
void selected_source_ui(const core::ExternalDrive& drive);
void image_step_ui(RecoveryApp& app);
// Three lines of evidence of the last imaging run (steps 4, 5 and 6).
void image_evidence_lines(const ImagingOutcome& outcome);

bool create_image_button_enabled(const RecoveryApp& app);
bool skip_to_image_button_enabled(const RecoveryApp& app);
// The first three warnings of the scans, in scan order.
std::vector<std::string> shown_scan_warnings(const std::vector<core::FileSystemScan>& scans);
std::string scan_select_heading(const RecoveryApp& app, std::uint64_t total);

// Steps 4 and 5: the count line and buttons, the search bar and the candidate grid.
void scan_and_recover_steps_ui(RecoveryApp& app, std::uint64_t visible_count);
void candidate_search_bar(RecoveryApp& app);
void candidate_grid(RecoveryApp& app, std::string_view query,
                    std::optional<core::RecoveryCandidate>& preview_request);
// Step 6.
void result_verification_ui(RecoveryApp& app);

} // namespace kestrel::app
