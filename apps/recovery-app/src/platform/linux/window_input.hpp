// The main window's input on Linux: GLFW's callbacks feed the input queue, and the window's
// dialogs drop what reached the window while they were open.
#pragma once

#include "input_queue.hpp"
#include "platform/dialogs.hpp"
#include "platform/linux/held_input.hpp"

#include <bitset>
#include <memory>
#include <optional>

struct GLFWwindow;

namespace kestrel::app {

struct WindowInput {
    explicit WindowInput(InputQueue& target) : queue(target) {}
    InputQueue& queue;
    // GLFW's own modifier bits lag one event behind on X11 for the modifier keys themselves.
    std::bitset<8> modifier_keys; // left and right Ctrl, Shift, Alt, Super
    bool dropping = false;        // events are taken from the system and thrown away
    // The last position GLFW reported, dropped or not: GLFW skips a report that repeats it, and
    // a button or the wheel acts there.
    PointerAt reported;
    std::optional<HeldInput> held; // while a dialog is open: the input given meanwhile
};

// Sets the window's input callbacks; `input` lives as long as the window.
void connect_window_input(GLFWwindow* window, WindowInput& input);

// zenity, attached to the window. While a dialog is open the window draws nothing but goes on
// taking its events, and what the user gave it meanwhile (a click behind the dialog, a close
// request) is dropped, never applied to a state the dialog may have changed; what the user gave it
// after the dialog's window went acts. Once it closed, the window asks for the focus back, unless
// another program took it meanwhile.
std::unique_ptr<Dialogs> make_window_dialogs(GLFWwindow* window, WindowInput& input);

} // namespace kestrel::app
