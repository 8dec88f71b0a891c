// Placeholder until the session file lands.
#include "session.hpp"

namespace kestrel::app {

Result<std::string, std::string> scan_fingerprint(const std::vector<core::FileSystemScan>&) {
    return err(std::string("unsupported: scan fingerprint"));
}

} // namespace kestrel::app
