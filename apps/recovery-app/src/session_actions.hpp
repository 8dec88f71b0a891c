// Saving the current scan to a session file and reopening one (re-verified by a new scan).
#pragma once

#include "app.hpp"

#include <filesystem>
#include <string>

namespace kestrel::app {

// The gates: no job, no pending preview, and results to save or the checklist ticked.
bool can_save_session(const RecoveryApp& app);
bool can_open_session(const RecoveryApp& app);

// Each tests its gate first and does nothing while it is closed; a cancelled dialog ends it too.
void open_scan_session(RecoveryApp& app);
void save_scan_session(RecoveryApp& app);

// "card.dizidividuduvo-session.json" for card.img; a generic name when the image has no usable
// stem.
std::string proposed_session_name(const std::filesystem::path& image);

} // namespace kestrel::app
