// What main() needs of the application: build it with the real services, run a frame, close it.
#pragma once

#include "fonts.hpp"
#include "frame_input.hpp"
#include "platform/dialogs.hpp"

#include <memory>

namespace kestrel::app {

class RecoveryApp;
struct RecoveryAppDeleter {
    void operator()(RecoveryApp* app) const;
};
using AppHandle = std::unique_ptr<RecoveryApp, RecoveryAppDeleter>;

// Start-up with the platform's drive layer and the window's dialogs; starts the first device
// refresh.
AppHandle create_native_app(const AppFonts& fonts, std::shared_ptr<Dialogs> dialogs);
// One frame, between ImGui::NewFrame() and ImGui::Render().
FrameOutput run_frame(RecoveryApp& app, const FrameInput& input);
// The window is closing: ask a running imaging job to stop and give it a short, bounded wait.
void close_app(RecoveryApp& app);

} // namespace kestrel::app
