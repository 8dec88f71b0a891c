// Placeholder until the preview window body lands.
#include "panels/panels.hpp"

namespace kestrel::app {

void preview_window_ui(const std::optional<std::string>&, const std::optional<ShownPreview>&) {}

} // namespace kestrel::app
