// What main() needs of the application: build it with the real services, run a frame, close it.
#pragma once

#include "fonts.hpp"
#include "frame_input.hpp"
#include "platform/dialogs.hpp"

#include <functional>
#include <memory>

namespace kestrel::app {

class RecoveryApp;
struct RecoveryAppDeleter {
    void operator()(RecoveryApp* app) const;
};
using AppHandle = std::unique_ptr<RecoveryApp, RecoveryAppDeleter>;

// Start-up with the platform's drive layer and the window's dialogs; starts the first device
// refresh. `wake_window` ends the loop's wait for events; worker messages call it from their
// threads until the app is dropped, so the app goes before the window does.
AppHandle create_native_app(const AppFonts& fonts, std::shared_ptr<Dialogs> dialogs,
                            std::function<void()> wake_window);
// One frame, between ImGui::NewFrame() and ImGui::Render().
FrameOutput run_frame(RecoveryApp& app, const FrameInput& input);
// The window is closing: ask a running imaging job to stop and give it a short, bounded wait.
void close_app(RecoveryApp& app);

} // namespace kestrel::app
