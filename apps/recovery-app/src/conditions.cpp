/*
 * Derives the program's step and busy state from the app's fields instead of storing them. is_idle
 * gates new jobs and ignores a drive refresh, while work_pending also counts one. The current step
 * follows the first missing piece, in the order acknowledgement, source, image, results, recovery
 * run.
 */
#include "conditions.hpp"

namespace kestrel::app {

bool is_idle(const RecoveryApp& app) {
    return !app.job && !app.pending_preview_id;
}

bool work_pending(const RecoveryApp& app) {
    return app.job || app.pending_preview_id || app.refreshing_drives;
}

std::uint8_t current_step(const RecoveryApp& app) {
    if (!app.acknowledged) {
        return 1;
    }
    if (!app.image_path) {
        // Without an image, a chosen source means step 3 (make the image); with no source, the
        // step is 2.
        return app.selected_source_id ? 3 : 2;
    }
    if (!app.results_ready) {
        return 4;
    }
    return app.recovery_run ? 6 : 5;
}

bool step_done(const RecoveryApp& app, std::uint8_t step) {
    switch (step) {
    case 1:
        return app.acknowledged;
    case 2:
        // An opened image also completes step 2, since it needs no listed source.
        return app.selected_source_id.has_value() || app.image_path.has_value();
    case 3:
        return app.image_path.has_value();
    case 4:
        return app.results_ready;
    case 5:
        return app.recovery_run.has_value();
    case 6:
        // Step 6 is done only when both report paths exist and no report error was recorded.
        return app.recovery_run && app.recovery_run->report_html_path &&
               app.recovery_run->report_json_path && !app.recovery_run->report_error;
    default:
        return false;
    }
}

const core::ExternalDrive* selected_drive(const RecoveryApp& app) {
    if (!app.selected_source_id) {
        return nullptr;
    }
    for (const core::ExternalDrive& drive : app.drives) {
        // Drives are matched by stable id, so a refreshed list still finds the same drive; the
        // result is null once the drive is no longer listed.
        if (drive.identity.stable_id == *app.selected_source_id) {
            return &drive;
        }
    }
    return nullptr;
}

std::uint64_t candidate_total(const std::vector<core::FileSystemScan>& scans) {
    std::uint64_t total = 0;
    for (const core::FileSystemScan& scan : scans) {
        total += scan.candidates.size();
    }
    return total;
}

} // namespace kestrel::app
