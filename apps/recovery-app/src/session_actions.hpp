// Saving the current scan to a session file and reopening one (re-verified by a new scan).
#pragma once

#include "app.hpp"

#include <filesystem>
#include <string>

namespace kestrel::app {

// Each tests its gate first and does nothing while it is closed; a cancelled dialog ends it too.
void open_scan_session(RecoveryApp& app);
void save_scan_session(RecoveryApp& app);

// "card.dizidividuduvo-session.json" for card.img; a generic name when the image has no usable
// stem.
std::string proposed_session_name(const std::filesystem::path& image);

} // namespace kestrel::app
