// The top-level windows of a process on the X display of $DISPLAY, as a
// window manager sees them, for tests and benchmarks that drive real
// windows (tests/support/xvfb_display.h starts that display).
//
// Each call opens its own connection to the display and closes it again.
// Thread: any.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kova_test {

// The shown top-level windows whose _NET_WM_PID is `pid` and that take the
// window manager's close request (WM_DELETE_WINDOW); none without a display.
std::vector<unsigned long> closableWindowsOf(pid_t pid);

// Sends the window manager's close request to each of them. False when there
// is none.
bool sendCloseRequest(pid_t pid);

// Their titles (_NET_WM_NAME, UTF-8).
std::vector<std::string> windowTitlesOf(pid_t pid);

}  // namespace kova_test
