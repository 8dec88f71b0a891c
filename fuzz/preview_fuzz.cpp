// Feeds arbitrary bytes to the preview as a whole picture candidate: content sniffing, every
// decoder, the fitting, the text rules, the dump and the digest.
#include "jobs/preview_job.hpp"

#include <cstdint>
#include <vector>

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::RecoveryCandidate candidate;
    candidate.id = "fat32:0:0";
    candidate.name = "FUZZ.PNG";
    candidate.size = size;
    candidate.detected_kind = core::DetectedKind::Png;
    (void)app::describe_candidate_bytes(std::move(candidate),
                                        std::vector<std::uint8_t>(data, data + size));
    return 0;
}
