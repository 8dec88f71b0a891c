// An X display for tests that open windows: DISPLAY when it is set, else an Xvfb of the test's own
// on a free display number, stopped when the test program ends.
#pragma once

#include <string>

namespace kestrel::app::test {

// Sets DISPLAY when it starts a server. Empty text on success, else what failed.
std::string ensure_x_display();

} // namespace kestrel::app::test
