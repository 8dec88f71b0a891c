// Placeholder until the scan and recovery steps land.
#include "panels/workflow.hpp"

namespace kestrel::app {

void scan_and_recover_steps_ui(RecoveryApp&, std::uint64_t) {}

} // namespace kestrel::app
