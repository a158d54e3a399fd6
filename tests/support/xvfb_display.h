// A private X display for tests of windows and X11 code.
//
// XvfbDisplay starts its own Xvfb server (the test machine has no display,
// and a test must never draw on a user's), lets the server pick a free
// display number (-displayfd), and points DISPLAY at it for the rest of the
// process while it lives. Several test programs may run at once: each gets
// its own server.
//
// Thread: construct and destroy on the test's main thread, before any thread
// that opens the display starts and after all of them have closed it.
#pragma once

#include <memory>
#include <string>

namespace KOVA::Platform {
class ChildProcess;
}

namespace kova_test {

struct XvfbOptions {
    int width = 1280;
    int height = 1024;
    int depth = 24;
    int dpi = 96;  // reported by the screen's size in millimetres
};

class XvfbDisplay {
public:
    // Starts Xvfb and waits until it accepts clients; setenv DISPLAY.
    // Throws std::runtime_error when Xvfb is missing or does not come up.
    explicit XvfbDisplay(XvfbOptions options = {});
    // Stops the server and restores DISPLAY as it was.
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"
    const XvfbOptions& options() const { return options_; }

private:
    XvfbOptions options_;
    std::string name_;
    std::unique_ptr<KOVA::Platform::ChildProcess> server_;
    bool hadDisplay_ = false;
    std::string oldDisplay_;
};

}  // namespace kova_test
