// Placeholder until the session actions land.
#include "session_actions.hpp"

namespace kestrel::app {

void open_scan_session(RecoveryApp&) {}
void save_scan_session(RecoveryApp&) {}

} // namespace kestrel::app
