// The per-frame method: apply worker results, chain the scan after imaging, ask for a repaint while
// work is pending, handle the shortcuts, work out the step, draw the panels, start a preview, draw
// the preview window. Runs on the UI thread only and never waits for a worker.
#pragma once

#include "app.hpp"
#include "frame_input.hpp"

namespace kestrel::app {

FrameOutput update(RecoveryApp& app, const FrameInput& input);

// Applies one message completely. True when it was a finished image, which chains a scan.
bool apply_message(RecoveryApp& app, WorkerMessage message);

// The shortcut table, each gate tested in turn; `text_input_active` is the toolkit's word that a
// widget holds the keyboard.
void handle_shortcuts(RecoveryApp& app, const FrameInput& input, bool text_input_active);

// The preview start of a candidate the central panel handed back.
void start_preview(RecoveryApp& app, core::RecoveryCandidate candidate);

} // namespace kestrel::app
