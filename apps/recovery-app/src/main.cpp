/*
 * Starts the program by running the window, whose result becomes the exit code.
 */
#include "platform/window.hpp"

int main() {
    return kestrel::app::run_window();
}
