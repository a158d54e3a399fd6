// The process-wide window manager: a launcher front end registers the X11
// window of each of its window kinds once, then shows, hides, minimises,
// closes and resizes them by kind, and asks two-button questions over them.
//
// What is stored where:
//   - LauncherInternalWindowManager holds the table kind → window (a
//     WindowHandle, the X11 window id). Entries are added or replaced by
//     setHandle and never removed; a window destroyed since keeps its entry
//     until replaced, and operations on it then fail quietly.
//   - LauncherWindowManager forwards every operation to one shared inner
//     manager: copies of it share one table.
//   - getWindowManager() gives the one instance, made on first use (thread-
//     safe) and kept until the process ends.
//
// What the operations do on the display (platform/x11_display.h):
//   show, close   client messages kWindowShowMessage / kWindowCloseMessage
//                 (type atom _KOVA_WINDOW_MESSAGE, number in data.l[0],
//                 data.l[1] and data.l[2] 0), queued for the window's owner,
//                 which decides what they mean
//   hide          the window is withdrawn from the screen
//   minimise      the window manager is asked to iconify it
//   resize        to the size given at 96 dpi scaled by the screen's density
//                 (Xft.dpi, else 96: see X11::screenDpi), centred on the
//                 screen
// A kind with no stored window is left alone: nothing is sent, and the
// confirmation dialog then has no parent. Without a display nothing happens.
//
// The confirmation dialog is zenity's question dialog (first button "OK",
// the default; second button "Cancel"), attached to the kind's window. It
// answers 1 or 2 for the button pressed, 2 as well when the user closes it
// (the window frame or Escape), and 0 when it cannot be shown.
//
// Threads: the table has no lock. setHandle and the window operations belong
// to the thread that owns the windows (the GUI thread); the dialog blocks
// its caller until answered.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/launcher_window_type.h"

namespace KOVA::Platform {

// A native window: the X11 window id (0 is no window). setHandle takes a
// std::any holding one of these.
struct WindowHandle {
    unsigned long window = 0;

    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

// Numbers of the two client messages the front end's windows receive.
inline constexpr long kWindowShowMessage = 1025;
inline constexpr long kWindowCloseMessage = 1026;

class ILauncherWindowManager {
public:
    virtual void showWindow(LauncherWindowType type) = 0;
    virtual void hideWindow(LauncherWindowType type) = 0;
    virtual void minimizeWindow(LauncherWindowType type) = 0;
    virtual void closeWindow(LauncherWindowType type) = 0;
    // `width` × `height` at 96 dpi.
    virtual void resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height) = 0;
    // A std::any holding the stored WindowHandle, or WindowHandle{} (never
    // an empty std::any) when none is stored.
    virtual std::any getHandleAny(LauncherWindowType type) = 0;
    // Stores the WindowHandle that `handle` holds for `type`, replacing an
    // earlier one; a value of any other type, or none, changes nothing.
    virtual void setHandle(LauncherWindowType type, std::any handle) = 0;
    // Texts are UTF-8. 1 for the first button, 2 for the second, 0 when the
    // dialog cannot be shown.
    virtual int showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                                       const std::string& mainInstruction, const std::string& content,
                                       const std::string& footer, const std::string& firstButton,
                                       const std::string& secondButton) = 0;

protected:
    // Not deleted through this interface.
    ~ILauncherWindowManager() = default;
};

class LauncherInternalWindowManager final : public ILauncherWindowManager {
public:
    LauncherInternalWindowManager() = default;
    LauncherInternalWindowManager(const LauncherInternalWindowManager&) = default;
    LauncherInternalWindowManager& operator=(const LauncherInternalWindowManager&) = default;
    LauncherInternalWindowManager(LauncherInternalWindowManager&& other) noexcept { handles_.swap(other.handles_); }
    LauncherInternalWindowManager& operator=(LauncherInternalWindowManager&& other) noexcept
    {
        handles_.swap(other.handles_);
        return *this;
    }
    ~LauncherInternalWindowManager() { handles_.clear(); }

    void showWindow(LauncherWindowType type) override;
    void hideWindow(LauncherWindowType type) override;
    void minimizeWindow(LauncherWindowType type) override;
    void closeWindow(LauncherWindowType type) override;
    void resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height) override;
    std::any getHandleAny(LauncherWindowType type) override;
    void setHandle(LauncherWindowType type, std::any handle) override;
    int showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                               const std::string& mainInstruction, const std::string& content,
                               const std::string& footer, const std::string& firstButton,
                               const std::string& secondButton) override;

private:
    WindowHandle getHandle(LauncherWindowType type) const;
    void setHandle(LauncherWindowType type, WindowHandle handle);

    std::map<LauncherWindowType, WindowHandle> handles_;
};

class LauncherWindowManager final : public ILauncherWindowManager,
                                    public std::enable_shared_from_this<LauncherWindowManager> {
public:
    LauncherWindowManager();
    LauncherWindowManager(const LauncherWindowManager&) = default;  // shares the table
    LauncherWindowManager& operator=(const LauncherWindowManager&) = default;
    LauncherWindowManager(LauncherWindowManager&&) noexcept = default;
    LauncherWindowManager& operator=(LauncherWindowManager&&) noexcept = default;
    ~LauncherWindowManager() = default;

    void showWindow(LauncherWindowType type) override;
    void hideWindow(LauncherWindowType type) override;
    void minimizeWindow(LauncherWindowType type) override;
    void closeWindow(LauncherWindowType type) override;
    void resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height) override;
    std::any getHandleAny(LauncherWindowType type) override;
    void setHandle(LauncherWindowType type, std::any handle) override;
    int showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                               const std::string& mainInstruction, const std::string& content,
                               const std::string& footer, const std::string& firstButton,
                               const std::string& secondButton) override;

private:
    std::shared_ptr<LauncherInternalWindowManager> inner_;
};

// The process-wide manager.
ILauncherWindowManager* getWindowManager();

// --- Parts of the dialog, for tests ---

// Pango markup of the dialog's text: the main instruction in bold, the
// content, the footer in small type after a warning sign; empty parts left
// out, every text escaped.
std::string confirmationDialogMarkup(const std::string& mainInstruction, const std::string& content,
                                     const std::string& footer);

// zenity's argument vector for the dialog; `parent` 0 for none, `width` 0
// for zenity's own width. zenity undoes C escapes in the text (\n, \t, \\,
// octal) before it reads the markup, so every backslash of `markup` is
// doubled: the dialog shows the texts as given.
std::vector<std::string> confirmationDialogArguments(const std::string& title, const std::string& markup,
                                                     const std::string& firstButton,
                                                     const std::string& secondButton, unsigned long parent,
                                                     unsigned int width);

}  // namespace KOVA::Platform
