// Placeholder until the preview builder lands.
#include "jobs/preview_job.hpp"

namespace kestrel::app {

Result<CandidatePreview, std::string> build_candidate_preview(const std::filesystem::path&,
                                                              core::RecoveryCandidate) {
    return err(std::string("unsupported: preview"));
}

} // namespace kestrel::app
