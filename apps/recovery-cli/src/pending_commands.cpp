// Command bodies that are not built yet fail plainly, without usage lines.
#include "driver.hpp"

namespace kestrel::cli {

namespace {
Outcome not_available(std::string_view name) {
    return err(std::string(name) + " is not available in this build");
}
} // namespace

Outcome run_scan(const command::Scan&, Console) { return not_available("scan"); }
Outcome run_recover(const command::Recover&, Console) { return not_available("recover"); }
Outcome run_recover_all(const command::RecoverAll&, Console) {
    return not_available("recover-all");
}
Outcome run_image_physical_drive(const command::ImagePhysicalDrive&, Console) {
    return not_available("image");
}
Outcome run_image_volume(const command::ImageVolume&, Console) { return not_available("image"); }

} // namespace kestrel::cli
