/*
 * Each public call opens its own Connection, which joins a shared error trap keyed by display;
 * requests are then checked with syncOk, which waits for the server and reports whether any of
 * them failed. Windows of a process are found by walking the root's children top first, going down
 * through frames to the window that carries WM_STATE, and matching _NET_WM_PID. Sizes are scaled
 * from 96 dpi by the Xft.dpi found in the resource string. Misc::activeWindow ties a process name
 * to its pid, its main window and activate.
 */
#include "platform/x11_display.h"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/string_util.h"
#include "platform/device_info.h"
#include "platform/misc_process.h"

namespace KOVA::Platform::X11 {

namespace {

constexpr long kIconicState = 3;       // WM_STATE value of a minimised window
constexpr long kSourcePager = 2;       // _NET_ACTIVE_WINDOW: asked for by the user's tool
constexpr int kReferenceDpi = 96;
// A window's width and height travel as 16-bit unsigned numbers and must not
// be 0 (the server refuses both with BadValue).
constexpr double kSmallestSide = 1;
constexpr double kLargestSide = 65535;
constexpr int kFrameSearchDepth = 4;   // frame → client nesting of reparenting managers

// --- Error trap --------------------------------------------------------
// Xlib's default error handler ends the process. While one of our
// connections is open our handler is installed; it records errors of our
// connections and hands every other error to the handler it replaced.

std::mutex trapLock;
// One entry per open Connection on any thread; trapHandler sets the flag and syncOk reads and
// clears it, both under trapLock.
std::vector<std::pair<Display*, bool>> trappedDisplays;  // display, error seen
// Saved when the first Connection opens and put back when the last one closes, so it is never
// trapHandler itself.
XErrorHandler previousHandler = nullptr;

// Errors on a trapped display are swallowed (0 is returned). The previous handler is called only
// after trapLock is released, so a handler that opens a Connection of its own does not deadlock.
int trapHandler(Display* display, XErrorEvent* event)
{
    XErrorHandler forward = nullptr;
    {
        std::lock_guard lock(trapLock);
        for (auto& entry : trappedDisplays) {
            if (entry.first == display) {
                entry.second = true;
                return 0;
            }
        }
        forward = previousHandler;
    }
    return forward != nullptr ? forward(display, event) : 0;
}

// One connection to $DISPLAY with the error trap, for one call.
class Connection {
public:
    // The handler is installed only when the list is empty: installing it again would save
    // trapHandler as previousHandler, and forwarding would then loop back into itself.
    Connection() : display_(XOpenDisplay(nullptr))
    {
        if (display_ == nullptr)
            return;
        std::lock_guard lock(trapLock);
        if (trappedDisplays.empty())
            previousHandler = XSetErrorHandler(trapHandler);
        trappedDisplays.emplace_back(display_, false);
    }

    ~Connection()
    {
        if (display_ == nullptr)
            return;
        // Flushes before the entry is removed, so errors for requests still in flight arrive while
        // the trap still claims this display and do not reach the previous handler.
        XSync(display_, False);
        {
            std::lock_guard lock(trapLock);
            std::erase_if(trappedDisplays, [this](const auto& entry) { return entry.first == display_; });
            if (trappedDisplays.empty())
                XSetErrorHandler(previousHandler);
        }
        XCloseDisplay(display_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return display_ != nullptr; }
    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // Waits for the server to process everything sent so far; false when
    // any request of this connection failed since the last call.
    bool syncOk()
    {
        XSync(display_, False);
        std::lock_guard lock(trapLock);
        for (auto& entry : trappedDisplays) {
            if (entry.first == display_) {
                // The flag is cleared, so a later call reports only requests sent after this one.
                const bool failed = entry.second;
                entry.second = false;
                return !failed;
            }
        }
        return true;
    }

private:
    Display* display_;
};

// A 32-bit-format property as longs (Xlib hands them over as long); empty
// when missing or of another format.
std::vector<long> longProperty(Connection& x, Window window, Atom property, Atom type = AnyPropertyType)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // At most 1024 longs are fetched; anything beyond that is dropped. If a specific `type` does
    // not match, Xlib returns no items, which gives an empty result.
    if (XGetWindowProperty(x.get(), window, property, 0, 1024, False, type, &actualType, &actualFormat,
                           &count, &remaining, &data) == Success &&
        data != nullptr && actualFormat == 32) {
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
    }
    if (data != nullptr)
        XFree(data);
    return values;
}

bool hasProperty(Connection& x, Window window, Atom property)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // A length of 0 asks for no data; a missing property comes back with actualType None.
    const bool found = XGetWindowProperty(x.get(), window, property, 0, 0, False, AnyPropertyType,
                                          &actualType, &actualFormat, &count, &remaining, &data) == Success &&
                       actualType != None;
    if (data != nullptr)
        XFree(data);
    return found;
}

std::vector<Window> children(Connection& x, Window window)
{
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    // XQueryTree returns 0 when the window is gone; the trap absorbs the error and the result
    // stays empty.
    if (XQueryTree(x.get(), window, &root, &parent, &list, &count) != 0 && list != nullptr)
        result.assign(list, list + count);
    if (list != nullptr)
        XFree(list);
    return result;  // bottom of the stacking order first
}

// The client window inside a top-level window: the window itself when it
// carries WM_STATE, else the first descendant that does (a reparenting
// manager's frame), else the window itself (no manager runs).
Window clientOf(Connection& x, Window topLevel, Atom wmState)
{
    if (hasProperty(x, topLevel, wmState))
        return topLevel;
    std::vector<Window> level = {topLevel};
    // Breadth first, so children are checked before grandchildren, down to four levels below the
    // top-level window. Under a frame → client layout, the client is found on the first pass.
    for (int depth = 0; depth < kFrameSearchDepth && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            for (Window child : children(x, w)) {
                if (hasProperty(x, child, wmState))
                    return child;
                next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return topLevel;
}

std::vector<Window> clientWindowsOf(Connection& x, pid_t pid)
{
    const Atom wmState = x.atom("WM_STATE");
    const Atom wmPid = x.atom("_NET_WM_PID");
    std::vector<Window> found;
    std::vector<Window> tops = children(x, x.root());
    // XQueryTree lists the bottom of the stack first; reversing puts the topmost window first, so
    // mainWindowOfProcess prefers it.
    std::reverse(tops.begin(), tops.end());
    for (Window top : tops) {
        const Window client = clientOf(x, top, wmState);
        // A _NET_WM_PID of a type other than CARDINAL counts as no owner.
        const std::vector<long> owner = longProperty(x, client, wmPid, XA_CARDINAL);
        if (!owner.empty() && static_cast<pid_t>(owner.front()) == pid)
            found.push_back(client);
    }
    x.syncOk();  // windows that vanished during the walk are simply not found
    return found;
}

long wmStateOf(Connection& x, Window window)
{
    const Atom wmState = x.atom("WM_STATE");
    // WM_STATE has type WM_STATE, and its first long is the state. -1 means the property is
    // absent, which matches no state.
    const std::vector<long> state = longProperty(x, window, wmState, wmState);
    return state.empty() ? -1 : state.front();
}

bool windowManagerRuns(Connection& x)
{
    // A manager that exited may leave a stale check window. The BadWindow from
    // XGetWindowAttributes is then trapped, syncOk is false, and no manager is assumed.
    const std::vector<long> check = longProperty(x, x.root(), x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    if (check.empty())
        return false;
    XWindowAttributes attributes;
    const bool exists = XGetWindowAttributes(x.get(), static_cast<Window>(check.front()), &attributes) != 0;
    return x.syncOk() && exists;
}

Dpi dpiOf(Connection& x)
{
    const char* resources = XResourceManagerString(x.get());
    // An unset or unusable Xft.dpi falls back to 96, and the same value serves both axes.
    const int dpi = xftDpiFromResources(resources != nullptr ? resources : "").value_or(kReferenceDpi);
    return {dpi, dpi};
}

}  // namespace

bool displayAvailable()
{
    Connection x;
    return static_cast<bool>(x);
}

std::vector<WindowId> windowsOfProcess(pid_t pid)
{
    Connection x;
    if (!x)
        return {};
    const std::vector<Window> windows = clientWindowsOf(x, pid);
    return {windows.begin(), windows.end()};
}

std::optional<WindowId> mainWindowOfProcess(pid_t pid)
{
    Connection x;
    if (!x)
        return std::nullopt;
    const Atom transientFor = x.atom("WM_TRANSIENT_FOR");
    for (Window window : clientWindowsOf(x, pid)) {
        // Windows with an owner, such as dialogs, are skipped.
        if (hasProperty(x, window, transientFor))
            continue;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x.get(), window, &attributes) == 0)
            continue;
        // A minimised window is unmapped, so its map_state is not IsViewable; its WM_STATE of
        // Iconic still qualifies it.
        if (attributes.map_state == IsViewable || wmStateOf(x, window) == kIconicState)
            return window;
    }
    return std::nullopt;
}

std::optional<Size> clientSize(WindowId window)
{
    Connection x;
    if (!x || window == 0)
        return std::nullopt;
    XWindowAttributes attributes;
    // syncOk also turns a trapped BadWindow into nullopt and clears the flag.
    if (XGetWindowAttributes(x.get(), window, &attributes) == 0 || !x.syncOk())
        return std::nullopt;
    return Size{static_cast<unsigned int>(attributes.width), static_cast<unsigned int>(attributes.height)};
}

bool activate(WindowId window)
{
    Connection x;
    if (!x || window == 0)
        return false;
    // With a manager, a request is sent to the root; without one, the window is mapped and focused
    // directly.
    if (windowManagerRuns(x)) {
        // The manager restores, raises and focuses; a direct raise would only
        // move the client inside its frame.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = kSourcePager;
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        // The message goes to the root with the substructure masks, so the window manager, which
        // selects SubstructureRedirect there, receives it.
        XSendEvent(x.get(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        return x.syncOk();
    }
    XMapRaised(x.get(), window);
    // If the window later becomes unviewable, focus reverts to its parent.
    XSetInputFocus(x.get(), window, RevertToParent, CurrentTime);
    return x.syncOk();
}

bool postWindowMessage(WindowId window, long message, long first, long second)
{
    Connection x;
    if (!x || window == 0)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom(kWindowMessageAtom);
    event.xclient.format = 32;
    event.xclient.data.l[0] = message;
    event.xclient.data.l[1] = first;
    event.xclient.data.l[2] = second;
    // With an empty event mask, XSendEvent delivers the event to the client that created `window`.
    XSendEvent(x.get(), window, False, NoEventMask, &event);
    return x.syncOk();
}

bool hide(WindowId window)
{
    Connection x;
    if (!x || window == 0)
        return false;
    // XWithdrawWindow unmaps the window and tells the window manager with a synthetic UnmapNotify
    // on the root.
    XWithdrawWindow(x.get(), window, DefaultScreen(x.get()));
    return x.syncOk();
}

bool minimize(WindowId window)
{
    Connection x;
    if (!x || window == 0)
        return false;
    // XIconifyWindow sends WM_CHANGE_STATE with IconicState to the root; any refusal is up to the
    // manager.
    XIconifyWindow(x.get(), window, DefaultScreen(x.get()));
    return x.syncOk();
}

std::optional<Dpi> screenDpi()
{
    Connection x;
    if (!x)
        return std::nullopt;
    return dpiOf(x);
}

bool resizeCentred(WindowId window, unsigned int width, unsigned int height)
{
    Connection x;
    if (!x || window == 0)
        return false;
    const Dpi dpi = dpiOf(x);
    const int screen = DefaultScreen(x.get());
    const int screenWidth = DisplayWidth(x.get(), screen);
    const int screenHeight = DisplayHeight(x.get(), screen);
    // For example, 800 at 120 dpi becomes floor(120 / 96 × 800) = 1000 pixels.
    const unsigned int newWidth = scaleFrom96(width, dpi.x);
    const unsigned int newHeight = scaleFrom96(height, dpi.y);
    XResizeWindow(x.get(), window, newWidth, newHeight);
    // Integer halves; a window wider than the screen gets a negative origin. For example, a screen
    // 1920 wide with a window 2000 wide gives x = −40.
    XMoveWindow(x.get(), window, (screenWidth - static_cast<int>(newWidth)) / 2,
                (screenHeight - static_cast<int>(newHeight)) / 2);
    return x.syncOk();
}

std::optional<int> xftDpiFromResources(std::string_view resources)
{
    constexpr std::string_view key = "Xft.dpi:";
    Core::LineReader lines(resources);
    for (std::string_view line; lines.next(line);) {
        // The key must begin the line. strtod skips blanks after the colon, so "Xft.dpi:\t120"
        // gives 120, and 96.5 rounds to 97. Only the first Xft.dpi line counts, even when its
        // value is rejected.
        if (line.substr(0, key.size()) == key) {
            const std::string value(line.substr(key.size()));
            char* rest = nullptr;
            const double dpi = std::strtod(value.c_str(), &rest);
            if (rest != value.c_str() && std::isfinite(dpi) && dpi >= 1 && dpi < 100000)
                return static_cast<int>(std::lround(dpi));
            return std::nullopt;
        }
    }
    return std::nullopt;
}

unsigned int scaleFrom96(unsigned int units, int dpi)
{
    // 0 units scale to 0 and are raised to 1. 100 at 144 dpi gives 150. 70000 at 96 dpi is cut to
    // 65535, and a negative dpi gives 1.
    const double pixels = std::floor(static_cast<double>(dpi) / kReferenceDpi * units);
    return static_cast<unsigned int>(std::clamp(pixels, kSmallestSide, kLargestSide));
}

}  // namespace KOVA::Platform::X11

namespace KOVA::Platform::Misc {

void activeWindow(const std::string& name)
{
    // A pid of 0 means no process was found for the name.
    const long pid = getProcessorID(name);
    if (pid == 0)
        return;
    // Only the first shown or minimised window without an owner is activated.
    if (const std::optional<X11::WindowId> window = X11::mainWindowOfProcess(static_cast<pid_t>(pid)))
        X11::activate(*window);
}

}  // namespace KOVA::Platform::Misc
