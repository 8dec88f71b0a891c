// Saving the current scan to a session file and reopening one (re-verified by a new scan).
#pragma once

#include "app.hpp"

namespace kestrel::app {

void open_scan_session(RecoveryApp& app);
void save_scan_session(RecoveryApp& app);

} // namespace kestrel::app
