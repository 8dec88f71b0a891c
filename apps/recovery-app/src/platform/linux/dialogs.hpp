// zenity dialogs for a window that must go on answering its window manager while one is open.
#pragma once

#include "platform/dialogs.hpp"

#include <functional>
#include <memory>

namespace kestrel::app {

// The owner window's own connection to the display. While a dialog waits, its events are
// processed as they come (the toolkit answers the window manager's pings there), though the
// window draws nothing.
struct OwnerConnection {
    int fd = -1;                   // readable when events for the window come
    std::function<void()> process; // takes and handles every event that has come
    // Called once a dialog ended where it or the window was active as it went, or where nothing
    // holds the focus: a program the user turned to meanwhile keeps it.
    std::function<void()> take_focus;
    // Told each window of a dialog as it is found: the owner's connection follows its mapping
    // too, so that the owner's own events tell what the user gave it after the dialog went.
    std::function<void(unsigned long)> follow_window;
};

std::unique_ptr<Dialogs> make_zenity_dialogs(OwnerWindow owner, OwnerConnection connection);

} // namespace kestrel::app
