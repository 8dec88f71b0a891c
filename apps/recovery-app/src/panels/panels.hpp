// The panels of the window. Each draws from the state and calls actions; none keeps state.
#pragma once

#include "app.hpp"

#include <cstdint>
#include <optional>

namespace kestrel::app {

// How a step shows in the tracker: done, current and pending, worked out anew each frame.
struct StepLook {
    bool done = false;
    bool current = false;
    ImU32 fill = 0;
    const char* marker = "";
    ImU32 marker_colour = 0; // also the name's colour
    bool name_strong = false;
};
StepLook step_look(const RecoveryApp& app, std::uint8_t step, std::uint8_t current);
const char* step_name(std::uint8_t step);
const char* step_hint(std::uint8_t step);

// The top panel: title, build, the read-only banner and the six step boxes.
void header_panel_ui(RecoveryApp& app, std::uint8_t step);
// The row of six step boxes.
void step_tracker_ui(const RecoveryApp& app, std::uint8_t step);
// One step without a box: marker with number, then the name (the source panel's step list).
void step_row_ui(const RecoveryApp& app, std::uint8_t step, std::uint8_t current);
// "현재 {}단계 · {}" and the step's hint, as a wrapped row.
void step_indicator_text(std::uint8_t step);

// The left side panel.
void draw_source_panel(RecoveryApp& app, std::uint8_t step);
// The central panel; a preview button fills `preview_request`.
void draw_central_panel(RecoveryApp& app, std::uint8_t step,
                        std::optional<core::RecoveryCandidate>& preview_request);
// The body of the preview window; `scroll_to_top` for a preview shown for the first time.
void preview_window_ui(const std::optional<std::string>& pending_preview_id,
                       const std::optional<ShownPreview>& shown_preview, bool scroll_to_top);

} // namespace kestrel::app
