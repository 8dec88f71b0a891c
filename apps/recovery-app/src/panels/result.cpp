// Placeholder until the result step lands.
#include "panels/workflow.hpp"

namespace kestrel::app {

void result_verification_ui(RecoveryApp&) {}

} // namespace kestrel::app
