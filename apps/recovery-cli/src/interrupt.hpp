// Ctrl+C and SIGTERM (console events on Windows), taken from the very start of the process.
#pragma once

namespace kestrel::cli {

// Made first thing in main, before the arguments are read: from then on no interrupt is lost.
// Until the command is known one is only recorded; the command then accepts interrupts or
// releases them. SIGINT and SIGTERM blocked by the parent are unblocked here, so a launcher that
// must lose none blocks them across its start of the program. The handlers before it come back
// after.
class InterruptHandlers {
  public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// For a command that cancels. From here on an interrupt outside a copy ends the process at once
// with the error line and exit code 2; during a copy it only marks the request, so the copy stops
// at its next piece, removes its file, and the command fails with "operation cancelled". False
// when an interrupt came before: the command is cancelled before it does anything.
bool accept_interrupts();
// For a command that does not cancel: the signals are as the program found them, and one
// recorded meanwhile is raised again, as if it had come now.
void release_interrupts();

// Marks a copy in flight, whose cancel check is interrupt_requested(); false when an interrupt is
// already ending the process.
bool begin_copy();
void end_copy();
bool interrupt_requested();

} // namespace kestrel::cli
