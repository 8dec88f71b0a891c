// Placeholder until the application state lands.
#include "entry.hpp"

#include <imgui.h>

namespace kestrel::app {

class RecoveryApp {};

void RecoveryAppDeleter::operator()(RecoveryApp* app) const {
    delete app;
}

AppHandle create_native_app(const AppFonts&) {
    return AppHandle(new RecoveryApp());
}

// Draws one fixed window with a single line of text and asks for no extra wake-up, since nothing
// is ever pending.
FrameOutput run_frame(RecoveryApp&, const FrameInput&) {
    ImGui::Begin("Recovery Zerith");
    ImGui::TextUnformatted("Recovery Zerith");
    ImGui::End();
    return {};
}

void close_app(RecoveryApp&) {}

} // namespace kestrel::app
