// The facade's window members: each hands its arguments to the process-wide
// window manager, and activeWindow to the X11 window code.
#include "platform/launcher_platform.h"
#include "platform/misc_process.h"
#include "platform/window_manager.h"

namespace KOVA::Core {

// Unlike the other window members, this one goes to the Misc process code rather than to the
// window manager.
void LauncherPlatform::activeWindow(const std::string& name) { Platform::Misc::activeWindow(name); }

// Each window member looks up the window manager again on every call; none keeps the pointer
// between calls.
void LauncherPlatform::showWindow(LauncherWindowType type) { Platform::getWindowManager()->showWindow(type); }

void LauncherPlatform::hideWindow(LauncherWindowType type) { Platform::getWindowManager()->hideWindow(type); }

void LauncherPlatform::minimizeWindow(LauncherWindowType type)
{
    Platform::getWindowManager()->minimizeWindow(type);
}

void LauncherPlatform::closeWindow(LauncherWindowType type) { Platform::getWindowManager()->closeWindow(type); }

void LauncherPlatform::resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height)
{
    // Width and height reach the manager unchanged; this member checks no range.
    Platform::getWindowManager()->resizeWindow(type, width, height);
}

void LauncherPlatform::setHandle(LauncherWindowType type, std::any handle)
{
    Platform::getWindowManager()->setHandle(type, handle);
}

int LauncherPlatform::showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                                             const std::string& mainInstruction, const std::string& content,
                                             const std::string& footer, const std::string& firstButton,
                                             const std::string& secondButton)
{
    // The returned number is the manager's answer, passed back unchanged. Which button it stands
    // for is decided by the manager, not here.
    return Platform::getWindowManager()->showConfirmationDialog(type, title, mainInstruction, content, footer,
                                                                firstButton, secondButton);
}

}  // namespace KOVA::Core
