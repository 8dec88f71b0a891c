// Placeholder until the candidate table lands.
#include "panels/workflow.hpp"

namespace kestrel::app {

void candidate_search_bar(RecoveryApp&) {}
void candidate_grid(RecoveryApp&, std::string_view, std::optional<core::RecoveryCandidate>&) {}

} // namespace kestrel::app
