// Placeholder until the central workflow panel lands.
#include "panels/panels.hpp"

namespace kestrel::app {

void draw_central_panel(RecoveryApp&, std::uint8_t, std::optional<core::RecoveryCandidate>&) {}

} // namespace kestrel::app
