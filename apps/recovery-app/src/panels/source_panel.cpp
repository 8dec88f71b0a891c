// Placeholder until the source side panel lands.
#include "panels/panels.hpp"

namespace kestrel::app {

void draw_source_panel(RecoveryApp&, std::uint8_t) {}

} // namespace kestrel::app
