// The one unit of the library that talks to the X display (Xlib with the
// EWMH conventions). The window manager, activeWindow and the main-window
// metrics all go through here.
//
// Windows are X11 window ids (XID, never 0 for a real window). The window a
// process shows is found by its _NET_WM_PID property among the top-level
// client windows, top of the stacking order first: a direct child of the
// root, or, under a reparenting window manager, the descendant of a frame
// that carries WM_STATE.
//
// Connection: every call opens its own connection to $DISPLAY and closes it
// before returning, so calls may come from any thread and never share Xlib
// state with the toolkit of the front end. Without a display, every call
// answers false, 0 or nothing.
//
// Failure: an X protocol error (a window that no longer exists, a request
// the server refuses) is caught for our own connection only and turns the
// call's answer into false; errors on other connections of the process (the
// toolkit's) still reach the handler that was there before. Nothing throws.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace KOVA::Platform::X11 {

// An X11 window id.
using WindowId = unsigned long;

// Type atom of the client messages that postWindowMessage sends. data.l[0]
// holds the message number, data.l[1] and data.l[2] its two parameters.
inline constexpr const char* kWindowMessageAtom = "_KOVA_WINDOW_MESSAGE";

// True when $DISPLAY names a display that accepts a connection.
bool displayAvailable();

// Top-level client windows whose _NET_WM_PID is `pid`, top of the stacking
// order first (shown or not).
std::vector<WindowId> windowsOfProcess(pid_t pid);

// The process's main window: its first top-level window that has no owner
// (WM_TRANSIENT_FOR) and is shown or minimised.
std::optional<WindowId> mainWindowOfProcess(pid_t pid);

struct Size {
    unsigned int width = 0;
    unsigned int height = 0;
};

// Inner size of the window (without a window manager's frame).
std::optional<Size> clientSize(WindowId window);

// Restores a minimised or hidden window, raises it and gives it the focus:
// through the window manager's _NET_ACTIVE_WINDOW when one runs, directly
// otherwise.
bool activate(WindowId window);

// Queues a client message (type kWindowMessageAtom) for the window's owner;
// does not wait for it to be handled.
bool postWindowMessage(WindowId window, long message, long first = 0, long second = 0);

// Hides the window (withdraws it from the screen).
bool hide(WindowId window);

// Asks the window manager to minimise the window (WM_CHANGE_STATE to
// IconicState). Without a window manager nobody acts on it.
bool minimize(WindowId window);

// Screen density in dots per inch: Xft.dpi of the resource database
// (RESOURCE_MANAGER) rounded to a whole number when set, else the logical
// 96 dpi, as the toolkits take it. The screen's size in millimetres is not
// used: X servers and desktops report one that has nothing to do with the
// scale the user chose (Xvfb's gives 100 dpi, many desktops a made-up one).
struct Dpi {
    int x = 96;
    int y = 96;
};
std::optional<Dpi> screenDpi();

// Resizes the window to `width` × `height` given at 96 dpi, scaled by the
// screen's density (cut to whole pixels, within what X accepts: see
// scaleFrom96), and centres it on the default screen.
bool resizeCentred(WindowId window, unsigned int width, unsigned int height);

// --- Pure parts ---

// Xft.dpi from the text of the RESOURCE_MANAGER property, rounded; nullopt
// when missing or not a positive number.
std::optional<int> xftDpiFromResources(std::string_view resources);

// `units` at 96 dpi in pixels at `dpi`, cut to a whole number and held
// within the sides X accepts for a window, 1 to 65535.
unsigned int scaleFrom96(unsigned int units, int dpi);

}  // namespace KOVA::Platform::X11
