#pragma once
// A private X server for tests that look at a real screen.

#include <sys/types.h>

namespace vbtest {

// Starts Xvfb on a free display (it names the display on fd 3) with one screen of `screen`
// ("1024x768x24"), in its own process group; on success its pid and display number. Waits at
// most about 10 s; when Xvfb does not name a display by then it is stopped and false returned.
// The server does not reset when its last client leaves, so clients that come and go (a test
// looking at the screen) never make it turn away the program under test.
bool startXvfb(const char* screen, pid_t& pid, int& display);

}  // namespace vbtest
