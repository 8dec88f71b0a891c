// Placeholder until the imaging job lands.
#include "jobs/imaging_job.hpp"

namespace kestrel::app {

Result<ImagingOutcome, std::string> run_imaging_job(core::OsInterface&, const core::ExternalDrive&,
                                                    const std::filesystem::path&,
                                                    const core::ProgressCallback&) {
    return err(std::string("unsupported: imaging job"));
}

} // namespace kestrel::app
