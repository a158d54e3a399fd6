/*
 * Tests the launcher's window manager in two groups. The first group runs anywhere and covers the
 * handle table keyed by window kind, the zenity dialog's markup and arguments, and size scaling
 * from 96 dpi. The OnDisplay tests share one Xvfb display made per suite at 144 dpi and watch real
 * X windows through connections of their own. TestWindow makes and maps a window and reads its
 * events, and ResourceDatabase sets or clears the root's resource database for a scope.
 * ZenityTextReading loads GLib and Pango to read --text as zenity does, and StandInZenity puts a
 * recording script first on PATH. The LauncherPlatform calls reach the one instance that
 * getWindowManager gives, so a handle set through them stays set for later calls.
 */
#include "platform/window_manager.h"

// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/device_info.h"
#include "platform/launcher_platform.h"
#include "platform/misc_process.h"
#include "platform/x11_display.h"
#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"
#include "support/xvfb_display.h"

namespace {

using namespace KOVA::Platform;
using KOVA::Core::LauncherPlatform;

// Upper bound for waiting on X events and on the peer's first line; it only keeps a failing test
// from hanging.
constexpr auto kEventWait = std::chrono::seconds(10);

// std::any_cast throws bad_any_cast when the any holds another type, so a getHandleAny that gave
// anything other than a WindowHandle fails the test with an exception instead of comparing a wrong
// value.
WindowHandle handleIn(const std::any& value) { return std::any_cast<WindowHandle>(value); }

// --- The handle table -------------------------------------------------------

TEST(HandleTable, ValuesThatAreNoWindowLeaveTheTableAlone)
{
    struct Case {
        const char* name;
        std::any value;
    };
    // None of these holds a WindowHandle: an int, an unsigned long that looks like an X window id,
    // that id as text, and an empty any.
    const Case cases[] = {
        {"Int", std::any(42)},
        {"UnsignedLongWindowId", std::any(0x400001UL)},
        {"Text", std::any(std::string("0x400001"))},
        {"Empty", std::any()},
    };
    for (const Case& c : cases) {
        LauncherWindowManager manager;
        // Sets a known handle first, so that an ignored value can be seen leaving 7 in place.
        manager.setHandle(LauncherWindowType::Main, WindowHandle{7});
        manager.setHandle(LauncherWindowType::Main, c.value);
        EXPECT_EQ(handleIn(manager.getHandleAny(LauncherWindowType::Main)), WindowHandle{7}) << c.name;
        // Login never had a handle, so an ignored value must leave it reading as the default
        // WindowHandle{}.
        manager.setHandle(LauncherWindowType::Login, c.value);
        EXPECT_EQ(handleIn(manager.getHandleAny(LauncherWindowType::Login)), WindowHandle{}) << c.name;
    }
}

TEST(HandleTable, AnUnregisteredKindHoldsTheNullWindow)
{
    LauncherWindowManager manager;
    const std::any value = manager.getHandleAny(LauncherWindowType::Splash);
    // A kind that was never set still gives a non-empty any, holding the default WindowHandle{}.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(handleIn(value), WindowHandle{});
}

TEST(HandleTable, ASecondHandleReplacesTheFirst)
{
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{11});
    manager.setHandle(LauncherWindowType::Settings, WindowHandle{12});
    manager.setHandle(LauncherWindowType::Main, WindowHandle{13});
    EXPECT_EQ(handleIn(manager.getHandleAny(LauncherWindowType::Main)), WindowHandle{13});
    EXPECT_EQ(handleIn(manager.getHandleAny(LauncherWindowType::Settings)), WindowHandle{12});
}

TEST(HandleTable, CopiesShareOneTable)
{
    LauncherWindowManager original;
    // The copy shares its table with the original: a handle set through either one is read back
    // through the other, in both directions.
    LauncherWindowManager copy = original;
    copy.setHandle(LauncherWindowType::Popup, WindowHandle{21});
    EXPECT_EQ(handleIn(original.getHandleAny(LauncherWindowType::Popup)), WindowHandle{21});
    original.setHandle(LauncherWindowType::Popup, WindowHandle{22});
    EXPECT_EQ(handleIn(copy.getHandleAny(LauncherWindowType::Popup)), WindowHandle{22});

    LauncherInternalWindowManager inner;  // the inner manager's copies do not share
    LauncherInternalWindowManager innerCopy = inner;
    // The inner manager takes the handle wrapped in std::any, and its copy's change does not reach
    // the original.
    innerCopy.setHandle(LauncherWindowType::Popup, std::any(WindowHandle{23}));
    EXPECT_EQ(handleIn(inner.getHandleAny(LauncherWindowType::Popup)), WindowHandle{});
}

TEST(HandleTable, TheFacadeReachesTheOneInstance)
{
    // Owned by a shared pointer, so that the manager can share itself.
    auto* instance = dynamic_cast<LauncherWindowManager*>(getWindowManager());
    // A null pointer here means that getWindowManager's instance is not a LauncherWindowManager.
    ASSERT_NE(instance, nullptr);
    // Since C++17, shared_from_this throws bad_weak_ptr when no shared_ptr owns the object, so
    // getting the same address back proves that a shared pointer owns it.
    EXPECT_EQ(instance->shared_from_this().get(), instance);
    // A handle set through the static facade is read through getWindowManager, which shows that
    // both reach the same object.
    LauncherPlatform::setHandle(LauncherWindowType::Login, std::any(WindowHandle{31}));
    EXPECT_EQ(handleIn(getWindowManager()->getHandleAny(LauncherWindowType::Login)), WindowHandle{31});
}

// --- The dialog's command line ----------------------------------------------

TEST(ConfirmationDialog, TextsReachZenityEscaped)
{
    // The title goes into <b>, the footer into <small> after U+26A0, with a blank line between
    // parts; &, <, >, ' and " become entities.
    EXPECT_EQ(confirmationDialogMarkup("Update <now>?", "Tom & Jerry's \"game\"", "Takes a while"),
              "<b>Update &lt;now&gt;?</b>\n\nTom &amp; Jerry&apos;s &quot;game&quot;\n\n"
              "<small>\u26A0 Takes a while</small>");
    // An empty title and footer drop their parts together with the blank lines around them, which
    // leaves only the content.
    EXPECT_EQ(confirmationDialogMarkup("", "only content", ""), "only content");

    // Asks for the argument list with parent window 0x400001 and a width of 320.
    const std::vector<std::string> attached =
        confirmationDialogArguments("Title", "text", "Play_now", "Later", 0x400001, 320);
    // The underscore in the OK label is doubled because GTK reads a single underscore as a
    // mnemonic marker. The parent id is written in decimal: 0x400001 is 4194305.
    EXPECT_EQ(attached, (std::vector<std::string>{"zenity", "--question", "--title=Title", "--text=text",
                                                  "--icon-name=dialog-information", "--ok-label=Play__now",
                                                  "--cancel-label=Later", "--attach=4194305", "--modal",
                                                  "--width=320"}));
    // With parent 0 and width 0, --attach, --modal and --width are left out, so the ten arguments
    // above become seven.
    const std::vector<std::string> alone = confirmationDialogArguments("T", "x", "A", "B", 0, 0);
    EXPECT_EQ(alone.size(), 7u);
}

TEST(WindowScale, SizesAt96DpiScaledAndHeldToWhatXAccepts)
{
    struct Case {
        unsigned int units;
        int dpi;
        unsigned int pixels;
    };
    // pixels = units × dpi / 96, truncated, then held between 1 and 65535. For example, 801 × 144
    // / 96 = 1201.5 gives 1201, and 43691 at 144 dpi gives 65536.5, which is held to 65535. Inputs
    // of 3000000000 and UINT_MAX would exceed 32 bits when multiplied, yet they must still come
    // out as 65535.
    const Case cases[] = {
        {800, 144, 1200},
        {800, 96, 800},
        {801, 144, 1201},  // 1201.5, cut
        {43690, 144, 65535},
        {43691, 144, 65535},  // 65536.5: one past the largest side
        {65536, 96, 65535},
        {3000000000u, 144, 65535},
        {std::numeric_limits<unsigned int>::max(), 99999, 65535},
        {0, 96, 1},  // X has no empty window
        {1, 48, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(X11::scaleFrom96(c.units, c.dpi), c.pixels) << c.units << " at " << c.dpi << " dpi";
}

TEST(ConfirmationDialog, NothingToShowWithoutADisplay)
{
    const char* old = std::getenv("DISPLAY");
    // Copies the value before unsetenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    ::unsetenv("DISPLAY");
    LauncherWindowManager manager;
    // Without DISPLAY no dialog can appear, and the answer is 0 rather than one of the button
    // numbers 1 or 2.
    EXPECT_EQ(manager.showConfirmationDialog(LauncherWindowType::Main, "t", "m", "c", "f", "One", "Two"), 0);
    // Restores DISPLAY only if it was set; a failed EXPECT does not return early, so this line
    // always runs.
    if (old != nullptr)
        ::setenv("DISPLAY", saved.c_str(), 1);
}

// --- On a display -------------------------------------------------------------

// A top-level window of this process on the test display, with its own
// connection, watching its own structure events.
class TestWindow {
public:
    // Throws instead of using ASSERT because gtest's ASSERT macros cannot be used in a
    // constructor.
    TestWindow(int width, int height)
    {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr)
            throw std::runtime_error("no test display");
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
        // Xlib takes format-32 property data as an array of long, so the pid is held in a long
        // even though only 32 bits are sent.
        const long pid = ::getpid();
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        // Selected before mapping, so the MapNotify waited for below cannot be missed.
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        // Waits until the window is mapped before a test acts on it. The result is ignored, so
        // after kEventWait without a MapNotify the constructor goes on anyway.
        waitFor([](const XEvent& e) { return e.type == MapNotify; });
    }
    ~TestWindow()
    {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    Window id() const { return window_; }
    Display* display() const { return display_; }

    // The first event that `matches`, skipping others; nullopt when none
    // comes within the wait.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& matches)
    {
        // Drains the events already queued first, then sleeps in poll on the connection's
        // descriptor for the time left. Events that do not match are dropped for good.
        const auto deadline = std::chrono::steady_clock::now() + kEventWait;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (matches(event))
                    return event;
            }
            // The time left is recomputed on each pass, so the total wait never runs past the
            // deadline, however many non-matching events arrive.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // poll only wakes the loop; its result is ignored, because the next XPending reads
            // whatever arrived and the deadline check ends the loop.
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // The next event of the window, whatever it is.
    std::optional<XEvent> next()
    {
        return waitFor([](const XEvent&) { return true; });
    }

    bool isClientMessage(const XEvent& event, long number) const
    {
        // A window message carries its number in l[0] with l[1] and l[2] zero. Passing False to
        // XInternAtom creates the atom if it does not exist yet, so the comparison never runs
        // against None.
        return event.type == ClientMessage &&
               event.xclient.message_type == XInternAtom(display_, X11::kWindowMessageAtom, False) &&
               event.xclient.data.l[0] == number && event.xclient.data.l[1] == 0 && event.xclient.data.l[2] == 0;
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

class OnDisplay : public ::testing::Test {
protected:
    // One display serves every OnDisplay test. Its screen is 1280×1024, and its millimetre size
    // gives 144 dpi, which the density code must ignore.
    static void SetUpTestSuite()
    {
        kova_test::XvfbOptions options;
        options.dpi = 144;
        display_ = new kova_test::XvfbDisplay(options);
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }
    static kova_test::XvfbDisplay* display_;
};

kova_test::XvfbDisplay* OnDisplay::display_ = nullptr;

TEST_F(OnDisplay, ShowAndCloseReachTheWindowAsMessages)
{
    TestWindow window(400, 300);
    LauncherPlatform::setHandle(LauncherWindowType::Main, std::any(WindowHandle{window.id()}));
    LauncherPlatform::showWindow(LauncherWindowType::Main);
    LauncherPlatform::closeWindow(LauncherWindowType::Main);
    // next takes the first event of any kind, so this also checks that nothing else reached the
    // window before the show message, and that close followed show.
    const std::optional<XEvent> first = window.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(window.isClientMessage(*first, kWindowShowMessage));
    const std::optional<XEvent> second = window.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(window.isClientMessage(*second, kWindowCloseMessage));
}

TEST_F(OnDisplay, HideTakesTheWindowOffTheScreen)
{
    TestWindow window(400, 300);
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{window.id()});
    manager.hideWindow(LauncherWindowType::Main);
    // The UnmapNotify arrives because TestWindow selected StructureNotifyMask on its own window.
    EXPECT_TRUE(window.waitFor([](const XEvent& e) { return e.type == UnmapNotify; }));
    XWindowAttributes attributes;
    XGetWindowAttributes(window.display(), window.id(), &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
}

TEST_F(OnDisplay, MinimiseAsksTheWindowManagerToIconify)
{
    TestWindow window(400, 300);
    // Listen where a window manager listens.
    XSelectInput(window.display(), DefaultRootWindow(window.display()), SubstructureNotifyMask);
    // Makes the root selection take effect on the server before the manager sends its request, so
    // the request cannot arrive unseen.
    XSync(window.display(), False);
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{window.id()});
    manager.minimizeWindow(LauncherWindowType::Main);
    // WM_CHANGE_STATE with IconicState in l[0] is the ICCCM request to iconify a window; it is
    // sent to the root, which is why the test listens there.
    const Atom changeState = XInternAtom(window.display(), "WM_CHANGE_STATE", False);
    const std::optional<XEvent> request = window.waitFor([&](const XEvent& e) {
        return e.type == ClientMessage && e.xclient.message_type == changeState;
    });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->xclient.window, window.id());
    EXPECT_EQ(request->xclient.data.l[0], IconicState);
}

// The display's resource database (the root window's RESOURCE_MANAGER
// property, as xrdb sets it) while the object lives; nullopt: none, as on
// a fresh Xvfb. A connection opened afterwards reads it.
class ResourceDatabase {
public:
    // Writes the text as an 8-bit STRING that replaces the root's RESOURCE_MANAGER, or deletes the
    // property for nullopt. XSync makes the change land before any other connection is opened.
    explicit ResourceDatabase(const std::optional<std::string>& text)
    {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr)
            throw std::runtime_error("no test display");
        if (text)
            XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text->data()),
                            static_cast<int>(text->size()));
        else
            XDeleteProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER);
        XSync(display_, False);
    }
    ~ResourceDatabase()
    {
        // Deletes the property whatever the constructor set, so later tests start with no
        // database, like a fresh Xvfb.
        XDeleteProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER);
        XCloseDisplay(display_);
    }
    // Copying is refused because two copies would each close the same display.
    ResourceDatabase(const ResourceDatabase&) = delete;
    ResourceDatabase& operator=(const ResourceDatabase&) = delete;

private:
    Display* display_ = nullptr;
};

// The density is Xft.dpi, else the logical 96 dpi: the screen's size in
// millimetres (144 dpi on this display) does not count.
TEST_F(OnDisplay, ResizeScalesByTheDensityAndCentres)
{
    struct Case {
        const char* name;
        std::optional<std::string> resources;
        unsigned int width;
        unsigned int height;
    };
    // 800×600 logical units: at 96 dpi they stay 800×600, at 144 dpi they become 1200×900, and at
    // 120 dpi they become 1000×750 (800 × 120 / 96). Other resources around Xft.dpi must not
    // change the result.
    const Case cases[] = {
        {"no resource database", std::nullopt, 800, 600},
        {"no Xft.dpi", "Xft.antialias:\t1\n", 800, 600},
        {"Xft.dpi 144", "Xft.dpi:\t144\n", 1200, 900},
        {"Xft.dpi 120 among others", "Xft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 1000, 750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the window and the resize, so that this case's database is what the resize
        // finds.
        const ResourceDatabase database(c.resources);
        TestWindow window(400, 300);
        LauncherPlatform::setHandle(LauncherWindowType::Main, std::any(WindowHandle{window.id()}));
        LauncherPlatform::resizeWindow(LauncherWindowType::Main, 800, 600);
        Window root = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        // XGetGeometry gives the size and the position relative to the parent.
        ASSERT_TRUE(XGetGeometry(window.display(), window.id(), &root, &x, &y, &width, &height, &border, &depth));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // Centred on the 1280×1024 screen: a width of 1200 gives x = 40, and a height of 900 gives
        // y = 62.
        EXPECT_EQ(x, (1280 - static_cast<int>(c.width)) / 2);
        EXPECT_EQ(y, (1024 - static_cast<int>(c.height)) / 2);
    }
}

TEST_F(OnDisplay, AHugeSizeIsHeldToWhatXAccepts)
{
    const ResourceDatabase database("Xft.dpi:\t144\n");
    TestWindow window(400, 300);
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{window.id()});
    // 3000000000 units at 144 dpi far exceed the largest side X accepts, so both sides are held to
    // 65535.
    manager.resizeWindow(LauncherWindowType::Main, 3000000000u, 3000000000u);  // at 144 dpi
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(window.display(), window.id(), &root, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(width, 65535u);
    EXPECT_EQ(height, 65535u);
    // Centring uses the held size, so the offsets are negative: (1280 − 65535) / 2 = −32127 and
    // (1024 − 65535) / 2 = −32255, truncated toward zero.
    EXPECT_EQ(x, (1280 - 65535) / 2);
    EXPECT_EQ(y, (1024 - 65535) / 2);
}

TEST_F(OnDisplay, AKindWithoutAWindowIsLeftAlone)
{
    TestWindow window(400, 300);
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{window.id()});
    // Login and Settings have no handle, so each call on them must do nothing on the display.
    for (LauncherWindowType kind : {LauncherWindowType::Login, LauncherWindowType::Settings}) {
        manager.hideWindow(kind);
        manager.minimizeWindow(kind);
        manager.closeWindow(kind);
        manager.resizeWindow(kind, 10, 10);
    }
    manager.showWindow(LauncherWindowType::Main);
    // Nothing reached the display before the one message sent to a window.
    const std::optional<XEvent> first = window.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(window.isClientMessage(*first, kWindowShowMessage)) << "event type " << first->type;
    XWindowAttributes attributes;
    XGetWindowAttributes(window.display(), window.id(), &attributes);
    // A 10×10 resize that wrongly reached the main window would have changed this width from 400.
    EXPECT_EQ(attributes.width, 400);
}

TEST_F(OnDisplay, MainWindowMetrics)
{
    TestWindow window(300, 200);
    EXPECT_EQ(Misc::getWindowWidth(), 300u);
    EXPECT_EQ(Misc::getWindowHeight(), 200u);
    // Landscape means wider than tall: 300×200 is landscape, 200×300 is not.
    EXPECT_TRUE(Misc::getIsLandscapeWindow());
    XResizeWindow(window.display(), window.id(), 200, 300);
    // Makes the resize reach the server before Misc queries the window.
    XSync(window.display(), False);
    EXPECT_FALSE(Misc::getIsLandscapeWindow());
}

TEST_F(OnDisplay, ScreenDensityIsXftDpiElseTheLogical96)
{
    std::optional<X11::Dpi> dpi = X11::screenDpi();  // the screen's millimetres say 144
    ASSERT_TRUE(dpi);
    EXPECT_EQ(dpi->x, 96);
    EXPECT_EQ(dpi->y, 96);
    {
        // 191.6 rounds to 192; it is not truncated to 191.
        const ResourceDatabase database("Xft.dpi:\t191.6\n");
        dpi = X11::screenDpi();
        ASSERT_TRUE(dpi);
        EXPECT_EQ(dpi->x, 192);
        EXPECT_EQ(dpi->y, 192);
    }
    // Parses resource text directly. An Xft.dpi that is not a number, or no Xft.dpi at all, gives
    // nullopt.
    EXPECT_EQ(X11::xftDpiFromResources("Xft.antialias:\t1\nXft.dpi:\t192\n"), 192);
    EXPECT_EQ(X11::xftDpiFromResources("Xft.dpi:\tlarge\n"), std::nullopt);
    EXPECT_EQ(X11::xftDpiFromResources(""), std::nullopt);
}

// Runs a program to its end and gives its output.
std::string outputOf(const std::vector<std::string>& argv)
{
    ChildProcess child;
    std::string out;
    ChildOptions options;
    // Each standard output line is appended to out as it arrives.
    options.onStdoutLine = [&out](const std::string& line) { out += line; };
    // A program that cannot be started gives empty output.
    if (!child.start(argv, std::move(options)))
        return {};
    // Waits for the program to end before returning what it wrote.
    child.wait();
    return out;
}

// zenity's own reading of the text of its dialog: GLib's g_strcompress (C
// escapes), then Pango's markup parser, both from the libraries zenity runs
// with, loaded here by name.
class ZenityTextReading {
public:
    // Loads the libraries by soname with RTLD_LOCAL, so their symbols stay out of the global
    // namespace. If either library or any symbol is missing, a pointer stays null and available()
    // is false.
    ZenityTextReading()
    {
        // Never closed: GLib and Pango stay loaded once their types exist.
        void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        void* pango = ::dlopen("libpango-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (glib == nullptr || pango == nullptr)
            return;
        compress_ = reinterpret_cast<Compress>(::dlsym(glib, "g_strcompress"));
        free_ = reinterpret_cast<Free>(::dlsym(glib, "g_free"));
        parse_ = reinterpret_cast<ParseMarkup>(::dlsym(pango, "pango_parse_markup"));
    }

    bool available() const { return compress_ != nullptr && free_ != nullptr && parse_ != nullptr; }

    // The text the dialog shows for the value of --text; nullopt when the
    // markup is refused.
    std::optional<std::string> shown(const std::string& argument) const
    {
        // First undoes backslash escapes in the --text value, as zenity does.
        char* compressed = compress_(argument.c_str());
        char* text = nullptr;
        // Parses NUL-ended text (length −1) with no accelerator marker, attribute list,
        // accelerator or error out-parameter. A zero result means the markup was refused. The
        // plain text it returns is GLib memory, freed with g_free.
        const int parsed = parse_(compressed, -1, 0, nullptr, &text, nullptr, nullptr);
        free_(compressed);
        if (parsed == 0 || text == nullptr)
            return std::nullopt;
        std::string result = text;
        free_(text);
        return result;
    }

private:
    using Compress = char* (*)(const char*);
    using Free = void (*)(void*);
    // gboolean pango_parse_markup(const char*, int, gunichar, PangoAttrList**,
    //                             char**, gunichar*, GError**)
    using ParseMarkup = int (*)(const char*, int, std::uint32_t, void**, char**, std::uint32_t*, void**);

    Compress compress_ = nullptr;
    Free free_ = nullptr;
    ParseMarkup parse_ = nullptr;
};

// A zenity of the test's own, first on PATH, that writes its arguments
// (each ended by a zero byte) to a file and answers with the first button.
class StandInZenity {
public:
    // The script writes each argument followed by a zero byte to "$0.args", that is zenity.args
    // beside itself, and overwrites that file on every run.
    StandInZenity() : dir_(kova_test::makeTempDir("zenity"))
    {
        const std::filesystem::path program = std::filesystem::path(dir_) / "zenity";
        kova_test::writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        std::string withStandIn = dir_;
        withStandIn += ':';
        // Falls back to /usr/bin:/bin when PATH is unset, so the shell and printf are still found.
        withStandIn += path != nullptr ? path : "/usr/bin:/bin";
        // path_ holds the changed PATH for as long as the object lives.
        path_.emplace("PATH", withStandIn);
    }
    ~StandInZenity()
    {
        // Ends the PATH change before removing the folder it points into.
        path_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The value of the last run's argument that starts with `option`.
    std::optional<std::string> argument(const std::string& option) const
    {
        const std::string args = kova_test::readAll(std::filesystem::path(dir_) / "zenity.args");
        std::size_t start = 0;
        // Walks the zero-ended entries in order and returns the part after the option from the
        // first entry that starts with it. For example, "--title=C:\new" gives "C:\new".
        for (std::size_t end; (end = args.find('\0', start)) != std::string::npos; start = end + 1) {
            if (args.compare(start, option.size(), option) == 0)
                return args.substr(start + option.size(), end - start - option.size());
        }
        return std::nullopt;
    }

private:
    std::string dir_;
    std::optional<kova_test::ScopedEnv> path_;
};

TEST_F(OnDisplay, TheDialogShowsItsTextsAsGiven)
{
    const ZenityTextReading zenity;
    if (!zenity.available())
        GTEST_SKIP() << "zenity's libraries (GLib, Pango) are not installed";
    const StandInZenity standIn;
    struct Case {
        const char* name;
        std::string title;
        std::string mainInstruction;
        std::string content;
        std::string footer;
    };
    // Backslashes, C-style escapes and markup characters must all survive g_strcompress and Pango,
    // so that the shown text equals what was passed in.
    const Case cases[] = {
        {"a Windows path", "C:\\new", "Move the game?", "C:\\new\\tfolder", "Takes a while."},
        {"escapes zenity knows", "\\\\", "Two \\\\ backslashes", "\\101 \\x41 \\\"", "ends with \\"},
        {"markup characters", "<b>", "<b>not bold</b>", "Tom & Jerry's \"game\"", "1 < 2 > 0 &amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherWindowManager manager;
        EXPECT_EQ(manager.showConfirmationDialog(LauncherWindowType::Main, c.title, c.mainInstruction, c.content,
                                                 c.footer, "Yes", "No"),
                  1);
        // The title is compared unchanged, since no escaping or markup applies to it.
        EXPECT_EQ(standIn.argument("--title="), c.title);
        const std::optional<std::string> text = standIn.argument("--text=");
        ASSERT_TRUE(text);
        // The shown layout is the main instruction, a blank line, the content, a blank line, then
        // the warning sign and the footer. It matches confirmationDialogMarkup once Pango has
        // removed the bold and small tags.
        std::string expected = c.mainInstruction;
        expected += "\n\n";
        expected += c.content;
        expected += "\n\n\u26A0 ";
        expected += c.footer;
        EXPECT_EQ(zenity.shown(*text), expected) << "--text=" << *text;
    }
}

// Shows the dialog on another thread, presses `keys` in it and gives its
// answer; -1 when the dialog did not appear or did not close on the keys.
int answerDialog(ILauncherWindowManager& manager, const std::string& title, const std::vector<std::string>& keys)
{
    // The dialog blocks until answered, so it runs on its own thread while this one finds the
    // window and types the keys.
    auto answer = std::async(std::launch::async, [&] {
        return manager.showConfirmationDialog(LauncherWindowType::Main, title, "Install the update?",
                                              "The game restarts afterwards.", "Takes about a minute.",
                                              "Install", "Not now");
    });
    // --sync waits for a visible window whose name matches the anchored title exactly, and timeout
    // bounds that wait to 20 seconds.
    const std::vector<std::string> ids = kova_test::splitLines(
        outputOf({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}));
    if (!ids.empty()) {
        // Focuses the dialog first, so that the keys reach it and not another window.
        outputOf({"timeout", "20", "xdotool", "windowfocus", "--sync", ids.front()});
        std::vector<std::string> press = {"xdotool", "key", "--clearmodifiers"};
        press.insert(press.end(), keys.begin(), keys.end());
        outputOf(press);
    }
    // A dialog that ended although no window was found also counts as −1.
    if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        return ids.empty() ? -1 : answer.get();
    // Not closed by the keys: close it from its frame so the thread ends.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        outputOf({"xdotool", "search", "--name", "^" + title + "$", "windowkill"});
    return -1;
}

TEST_F(OnDisplay, TheDialogAnswersWithTheButtonPressed)
{
    TestWindow parent(640, 480);
    LauncherWindowManager manager;
    manager.setHandle(LauncherWindowType::Main, WindowHandle{parent.id()});
    EXPECT_EQ(answerDialog(manager, "First button", {"Return"}), 1);  // the default button
    // shift+Tab then space must choose the second button, which gives 2.
    EXPECT_EQ(answerDialog(manager, "Second button", {"shift+Tab", "space"}), 2);
    LauncherWindowManager noParent;
    // Without a parent handle the dialog is shown without --attach, and Return still gives 1.
    EXPECT_EQ(answerDialog(noParent, "Without parent", {"Return"}), 1);
}

TEST_F(OnDisplay, ActiveWindowRaisesAnotherProcesssWindow)
{
    // The peer under a name of its own, so no other test's peer is taken.
    const std::string dir = kova_test::makeTempDir("raise");
    const std::string name = "raise_peer_" + std::to_string(::getpid());
    std::filesystem::copy_file(kova_test::buildDir() + "/tests/kova_platform_peer",
                               std::filesystem::path(dir) / name);
    // The copied peer needs execute permission to be started.
    std::filesystem::permissions(std::filesystem::path(dir) / name, std::filesystem::perms::owner_all);
    kova_test::ProgramSpec spec;
    spec.program = dir + "/" + name;
    spec.args = {"window"};
    kova_test::RunningProgram peer(spec);
    ASSERT_TRUE(peer.waitForOutput("\n", kEventWait)) << peer.outputSoFar();
    const std::string line = kova_test::splitLines(peer.outputSoFar()).front();
    // The peer prints "ready" and then its window id in decimal, so the id is the text after the
    // last space.
    const Window peerWindow = std::stoul(line.substr(line.rfind(' ') + 1));

    TestWindow cover(640, 480);  // mapped last: on top of the peer's window
    auto topmost = [&cover] {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        // XQueryTree lists the root's children from bottom to top, so the last one is the topmost
        // window.
        XQueryTree(cover.display(), DefaultRootWindow(cover.display()), &root, &parent, &children, &count);
        const Window top = count > 0 ? children[count - 1] : 0;
        XFree(children);
        return top;
    };
    ASSERT_EQ(topmost(), cover.id());

    Misc::activeWindow(kova_test::upper(name));  // letter case is ignored
    EXPECT_EQ(topmost(), peerWindow);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(cover.display(), &focus, &revert);
    // Raising alone is not enough: input focus must also move to the peer's window.
    EXPECT_EQ(focus, peerWindow);

    // Closing its input ends the peer's poll loop; finish then waits for it before its folder is
    // removed.
    peer.closeInput();
    peer.finish();
    std::filesystem::remove_all(dir);
}

}  // namespace
