// The main window's input while a dialog is open, held back from the toolkit in the order the X
// server sent it. A dialog's process may take a while to end after its window went, and what the
// user gave meanwhile must still act: the window's own connection follows the dialog's windows, so
// that where they went in the stream of its events tells what was given after.
#pragma once

#include "input_queue.hpp"

#include <optional>

struct _XDisplay;

namespace kestrel::app {

// From its making on, the keys, buttons, pointer moves and crossings and close requests the server
// sends `window` are kept from the display's queue, whoever reads the connection. One at a time.
class HeldInput {
  public:
    HeldInput(_XDisplay* display, unsigned long window);
    ~HeldInput(); // holds no more; what is still held goes
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;

    // A window of the dialog, which may be gone already: its mapping is followed from now on.
    void follow(unsigned long dialog_window);

    // Holds no more. What came after the dialog's windows all went, where they were seen to go,
    // goes back to the head of the display's queue, as it came, for the toolkit to take next; what
    // came before goes. Ahead of it all goes a pointer move to where the pointer was as the first
    // of it was given, where one of them tells it, else to where the pointer is: whoever reads
    // the queue then knows the pointer where it is, not where it was as the holding began.
    // Returns that place, in the window's coordinates; none while the pointer is on another
    // screen.
    std::optional<PointerAt> release();

  private:
    _XDisplay* display_;
    unsigned long window_;
    bool holding_ = true;
};

} // namespace kestrel::app
