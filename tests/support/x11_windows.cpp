/*
 * Finds a process's top-level windows on the display named by $DISPLAY and acts on them. Each
 * public call opens its own connection through openDisplay, whose unique_ptr closes it with
 * XCloseDisplay on return, and takes its windows from closableWindows. That filter keeps a direct
 * child of the root only when its _NET_WM_PID equals the pid, it is viewable and its WM_PROTOCOLS
 * list WM_DELETE_WINDOW. sendCloseRequest posts a close message to each window in that set, and
 * windowTitlesOf reads _NET_WM_NAME from the same set.
 */
#include "support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace kova_test {

namespace {

using Connection = std::unique_ptr<Display, int (*)(Display*)>;

// With no reachable display the pointer is null; callers test it before use, and unique_ptr calls
// XCloseDisplay only on a non-null pointer.
Connection openDisplay() { return Connection(XOpenDisplay(nullptr), XCloseDisplay); }

// The value of a 32-bit CARDINAL property, or false.
bool cardinalOf(Display* x, Window window, Atom property, unsigned long& value)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit unit of type CARDINAL; a property of another type comes back with zero
    // items, so found stays false.
    if (XGetWindowProperty(x, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success)
        return false;
    const bool found = data != nullptr && items == 1 && format == 32;
    if (found)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr)
        XFree(data);
    return found;
}

bool takesCloseRequest(Display* x, Window window)
{
    const Atom deleteAtom = XInternAtom(x, "WM_DELETE_WINDOW", False);
    Atom* protocols = nullptr;
    int count = 0;
    bool closable = false;
    // A window without WM_PROTOCOLS makes XGetWMProtocols return zero, and it counts as not
    // closable.
    if (XGetWMProtocols(x, window, &protocols, &count)) {
        for (int k = 0; k < count; ++k)
            closable = closable || protocols[k] == deleteAtom;
        XFree(protocols);
    }
    return closable;
}

std::vector<Window> closableWindows(Display* x, pid_t pid)
{
    std::vector<Window> found;
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    // XQueryTree lists only the root's direct children; windows nested under them are never
    // examined.
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        unsigned long owner = 0;
        XWindowAttributes attributes;
        // The tests run in order and stop at the first false one, so attributes and protocols are
        // fetched only for windows that carry the pid.
        if (cardinalOf(x, children[i], pidAtom, owner) && static_cast<pid_t>(owner) == pid &&
            XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
            takesCloseRequest(x, children[i]))
            found.push_back(children[i]);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

}  // namespace

std::vector<unsigned long> closableWindowsOf(pid_t pid)
{
    const Connection x = openDisplay();
    if (!x)
        return {};
    const std::vector<Window> windows = closableWindows(x.get(), pid);
    // Window is Xlib's XID, an unsigned long, so the copy keeps every value while the header names
    // no Xlib type.
    return std::vector<unsigned long>(windows.begin(), windows.end());
}

bool sendCloseRequest(pid_t pid)
{
    const Connection x = openDisplay();
    if (!x)
        return false;
    const std::vector<Window> windows = closableWindows(x.get(), pid);
    for (Window w : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // An empty event mask delivers the event to the client that created the window; False
        // keeps it from passing to ancestors.
        XSendEvent(x.get(), w, False, NoEventMask, &event);
    }
    XFlush(x.get());
    return !windows.empty();
}

std::vector<std::string> windowTitlesOf(pid_t pid)
{
    std::vector<std::string> titles;
    const Connection x = openDisplay();
    if (!x)
        return titles;
    const Atom nameAtom = XInternAtom(x.get(), "_NET_WM_NAME", False);
    const Atom utf8Atom = XInternAtom(x.get(), "UTF8_STRING", False);
    for (Window w : closableWindows(x.get(), pid)) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string title;
        // Reads at most 1024 32-bit units, so a title longer than 4096 bytes is cut; for 8-bit
        // data items counts bytes, which assign takes as the length.
        if (XGetWindowProperty(x.get(), w, nameAtom, 0, 1024, False, utf8Atom, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr)
            title.assign(reinterpret_cast<char*>(data), items);
        if (data != nullptr)
            XFree(data);
        // A window whose title cannot be read still adds an empty string, so there is one entry
        // per closable window found.
        titles.push_back(title);
    }
    return titles;
}

}  // namespace kova_test
