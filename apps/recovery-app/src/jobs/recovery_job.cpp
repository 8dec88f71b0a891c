// Placeholder until the recovery job lands.
#include "jobs/recovery_job.hpp"

namespace kestrel::app {

RecoveryRun run_recovery_job(const std::filesystem::path&,
                             const std::vector<core::RecoveryCandidate>& candidates,
                             const std::filesystem::path& output_folder) {
    RecoveryRun run;
    run.output_folder = output_folder;
    for (const auto& candidate : candidates) {
        run.failures.push_back({candidate.name, "unsupported: recovery job"});
    }
    run.report_error = "unsupported: recovery report";
    return run;
}

} // namespace kestrel::app
