// Ctrl+C and SIGTERM while a command writes recovered files.
#pragma once

namespace kestrel::cli {

// While alive, an interrupt outside a copy ends the process at once with the error line and exit
// code 2; during a copy it only marks the request, so the copy stops at its next piece, removes its
// file, and the command fails with "operation cancelled". The handlers before it come back after.
class InterruptHandlers {
  public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// Marks a copy in flight, whose cancel check is interrupt_requested(); false when an interrupt is
// already ending the process.
bool begin_copy();
void end_copy();
bool interrupt_requested();

} // namespace kestrel::cli
