// The actions that start or steer work. Each tests its gates in order before it changes anything:
// a gate that protects the source or names a missing step reports through the status line; one
// that only keeps jobs apart, or a cancelled dialog, ends the action silently.
#pragma once

#include "app.hpp"

#include <functional>
#include <string_view>

namespace kestrel::app {

void refresh_devices(RecoveryApp& app);
void request_imaging_cancel(RecoveryApp& app);
void open_existing_image(RecoveryApp& app);
void start_imaging(RecoveryApp& app);
void start_scan(RecoveryApp& app);

// Starts a worker thread whose marker the caller has set. When the system refuses the thread,
// `undo_marker` clears that marker and the refusal is reported with the job's guidance title, so
// the program is never left busy. True when the thread started.
bool start_worker(RecoveryApp& app, std::function<void()> body, std::string_view title,
                  const std::function<void(RecoveryApp&)>& undo_marker);

// "dizidividuduvo-E-readonly.img"
std::string default_image_name(char drive_letter);

} // namespace kestrel::app
