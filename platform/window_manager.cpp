/*
 * Keeps one window handle per launcher window type and acts on those windows through the X11
 * helpers, and asks yes/no questions with a zenity question dialog run as a child process.
 * LauncherWindowManager passes every call on to a shared LauncherInternalWindowManager, and
 * getWindowManager returns one instance for the whole process. Each window action looks the handle
 * up and does nothing when it holds no window. The dialog path builds markup from the three texts,
 * escapes it for zenity, runs zenity, and turns its exit into 1, 2 or 0.
 */
#include "platform/window_manager.h"

#include <optional>
#include <utility>

#include "platform/child_process.h"
#include "platform/x11_display.h"

namespace KOVA::Platform {

namespace {

constexpr const char* kDialogProgram = "zenity";
constexpr int kZenityAccepted = 0;
constexpr int kZenityRefused = 1;  // the second button, Escape, or the frame's close
// These are showConfirmationDialog's answers: 1 for the first button, 2 for the second, 0 for any
// failure, so zenity's own 0 never reaches the caller as a button.
constexpr int kFirstButton = 1;
constexpr int kSecondButton = 2;
constexpr int kDialogFailed = 0;

// Replaces the five characters that markup gives meaning to, so user text shows as typed; "a<b"
// becomes "a&lt;b". The tags that confirmationDialogMarkup adds come after this step and still
// take effect.
std::string escapeMarkup(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// zenity reads C escapes in the text of its dialogs (\n, \t, \\, octal
// \NNN) before it reads the markup: a doubled backslash comes out as one.
std::string escapeBackslashes(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped += c;
        // Each backslash is doubled, so "C:\x" is passed as "C:\\x" and zenity shows it as "C:\x"
        // again.
        if (c == '\\')
            escaped += '\\';
    }
    return escaped;
}

// Button labels mark their access key with "_"; a label shows its own
// underscores only when doubled.
std::string escapeMnemonic(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        escaped += c;
        // "Save_As" becomes "Save__As", which shows one underscore and marks no access key.
        if (c == '_')
            escaped += '_';
    }
    return escaped;
}

}  // namespace

// --- LauncherInternalWindowManager ---------------------------------------

WindowHandle LauncherInternalWindowManager::getHandle(LauncherWindowType type) const
{
    // A type never set gives WindowHandle{}; the callers below treat a handle whose window is 0 as
    // no window.
    const auto found = handles_.find(type);
    return found != handles_.end() ? found->second : WindowHandle{};
}

void LauncherInternalWindowManager::setHandle(LauncherWindowType type, WindowHandle handle)
{
    // Setting a type again replaces its earlier handle.
    handles_[type] = handle;
}

std::any LauncherInternalWindowManager::getHandleAny(LauncherWindowType type)
{
    return std::any(getHandle(type));
}

void LauncherInternalWindowManager::setHandle(LauncherWindowType type, std::any handle)
{
    // The pointer form of any_cast returns null when the types differ instead of throwing, so an
    // empty any, or one holding another type, is ignored.
    if (const WindowHandle* window = std::any_cast<WindowHandle>(&handle))
        setHandle(type, *window);
}

void LauncherInternalWindowManager::showWindow(LauncherWindowType type)
{
    // Show and close are posted to the window as messages, while hide, minimize and resize act on
    // it directly through X11 calls.
    if (const WindowHandle window = getHandle(type); window.window != 0)
        X11::postWindowMessage(window.window, kWindowShowMessage);
}

void LauncherInternalWindowManager::closeWindow(LauncherWindowType type)
{
    if (const WindowHandle window = getHandle(type); window.window != 0)
        X11::postWindowMessage(window.window, kWindowCloseMessage);
}

void LauncherInternalWindowManager::hideWindow(LauncherWindowType type)
{
    if (const WindowHandle window = getHandle(type); window.window != 0)
        X11::hide(window.window);
}

void LauncherInternalWindowManager::minimizeWindow(LauncherWindowType type)
{
    if (const WindowHandle window = getHandle(type); window.window != 0)
        X11::minimize(window.window);
}

void LauncherInternalWindowManager::resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height)
{
    if (const WindowHandle window = getHandle(type); window.window != 0)
        X11::resizeCentred(window.window, width, height);
}

int LauncherInternalWindowManager::showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                                                          const std::string& mainInstruction,
                                                          const std::string& content, const std::string& footer,
                                                          const std::string& firstButton,
                                                          const std::string& secondButton)
{
    // Without a display zenity is not started at all.
    if (!X11::displayAvailable())
        return kDialogFailed;
    const WindowHandle parent = getHandle(type);
    unsigned int width = 0;
    // The dialog width is half the parent's client width when that can be read, so an 800-wide
    // parent gives --width=400; 0 leaves out --width and zenity picks its own.
    if (parent.window != 0) {
        if (const std::optional<X11::Size> size = X11::clientSize(parent.window))
            width = size->width / 2;
    }

    ChildProcess dialog;
    ChildOptions options;
    bool noDisplay = false;
    // zenity's standard output is not needed and is discarded.
    options.onStdoutLine = [](const std::string&) {};
    // A "cannot open display" line on standard error marks the run as failed whatever exit code
    // follows.
    options.onStderrLine = [&noDisplay](const std::string& line) {
        if (line.find("cannot open display") != std::string::npos)
            noDisplay = true;
    };
    const std::vector<std::string> argv = confirmationDialogArguments(
        title, confirmationDialogMarkup(mainInstruction, content, footer), firstButton, secondButton,
        parent.window, width);
    if (!dialog.start(argv, std::move(options)))
        return kDialogFailed;
    const std::optional<ChildExit> exit = dialog.wait();
    // A failed wait, a child ended by a signal, or a display error all give 0.
    if (!exit || exit->signal != 0 || noDisplay)
        return kDialogFailed;
    if (exit->code == kZenityAccepted)
        return kFirstButton;
    if (exit->code == kZenityRefused)
        return kSecondButton;
    // Any other exit code also gives 0.
    return kDialogFailed;
}

// --- LauncherWindowManager ---------------------------------------------------

LauncherWindowManager::LauncherWindowManager() : inner_(std::make_shared<LauncherInternalWindowManager>()) {}

void LauncherWindowManager::showWindow(LauncherWindowType type) { inner_->showWindow(type); }
void LauncherWindowManager::hideWindow(LauncherWindowType type) { inner_->hideWindow(type); }
void LauncherWindowManager::minimizeWindow(LauncherWindowType type) { inner_->minimizeWindow(type); }
void LauncherWindowManager::closeWindow(LauncherWindowType type) { inner_->closeWindow(type); }

void LauncherWindowManager::resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height)
{
    inner_->resizeWindow(type, width, height);
}

std::any LauncherWindowManager::getHandleAny(LauncherWindowType type) { return inner_->getHandleAny(type); }

void LauncherWindowManager::setHandle(LauncherWindowType type, std::any handle)
{
    inner_->setHandle(type, handle);
}

int LauncherWindowManager::showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                                                  const std::string& mainInstruction, const std::string& content,
                                                  const std::string& footer, const std::string& firstButton,
                                                  const std::string& secondButton)
{
    return inner_->showConfirmationDialog(type, title, mainInstruction, content, footer, firstButton, secondButton);
}

ILauncherWindowManager* getWindowManager()
{
    // make_shared, so that shared_from_this works on the instance.
    static const std::shared_ptr<LauncherWindowManager> instance = std::make_shared<LauncherWindowManager>();
    // The static is made once on the first call, and the pointer stays valid until the program
    // ends.
    return instance.get();
}

// --- The dialog's command line -------------------------------------------------

std::string confirmationDialogMarkup(const std::string& mainInstruction, const std::string& content,
                                     const std::string& footer)
{
    std::vector<std::string> parts;
    if (!mainInstruction.empty())
        parts.push_back("<b>" + escapeMarkup(mainInstruction) + "</b>");
    if (!content.empty())
        parts.push_back(escapeMarkup(content));
    if (!footer.empty())
        parts.push_back("<small>\u26A0 " + escapeMarkup(footer) + "</small>");
    std::string markup;
    for (const std::string& part : parts) {
        if (!markup.empty())
            markup += "\n\n";
        markup += part;
    }
    return markup;
}

std::vector<std::string> confirmationDialogArguments(const std::string& title, const std::string& markup,
                                                     const std::string& firstButton,
                                                     const std::string& secondButton, unsigned long parent,
                                                     unsigned int width)
{
    // Each option and its value form one argv element joined by "=", so a text holding blanks or
    // starting with dashes cannot be read as another option.
    std::vector<std::string> argv = {kDialogProgram,
                                     "--question",
                                     "--title=" + title,
                                     "--text=" + escapeBackslashes(markup),
                                     "--icon-name=dialog-information",
                                     "--ok-label=" + escapeMnemonic(firstButton),
                                     "--cancel-label=" + escapeMnemonic(secondButton)};
    // With a parent window id, --attach ties the dialog to that X window and --modal keeps it in
    // front of it.
    if (parent != 0) {
        argv.push_back("--attach=" + std::to_string(parent));
        argv.push_back("--modal");
    }
    if (width != 0)
        argv.push_back("--width=" + std::to_string(width));
    return argv;
}

}  // namespace KOVA::Platform
