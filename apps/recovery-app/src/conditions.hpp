// The conditions the frame loop and the panels draw from: small functions over the state, so tests
// call them directly and panel code stays a list of widgets.
#pragma once

#include "app.hpp"

#include <cstdint>
#include <vector>

namespace kestrel::app {

// No long job runs and no preview is pending; a device refresh does not count.
bool is_idle(const RecoveryApp& app);
// A job, a preview or a device refresh is pending: the loop wakes every 100 ms.
bool work_pending(const RecoveryApp& app);
// The workflow step, 1 to 6.
std::uint8_t current_step(const RecoveryApp& app);
// Whether step 1 to 6 is complete (the step tracker's done marker).
bool step_done(const RecoveryApp& app, std::uint8_t step);
// The first drive of the list whose stable id is the selected source's; null when none.
const core::ExternalDrive* selected_drive(const RecoveryApp& app);
std::uint64_t candidate_total(const std::vector<core::FileSystemScan>& scans);

} // namespace kestrel::app
