// Command bodies that are not built yet fail plainly, without usage lines.
#include "driver.hpp"

namespace kestrel::cli {

Outcome run_devices(Console) { return err(std::string("devices is not available in this build")); }

} // namespace kestrel::cli
