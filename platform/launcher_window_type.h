// The kinds of window a launcher front end registers with the window
// manager. The kind is only a key: the manager's handle table is ordered by
// its integer value, and nothing else reads it.
#pragma once

namespace KOVA::Platform {

enum class LauncherWindowType : int {
    Main = 0,      // the launcher's main window
    Login = 1,     // sign-in window
    Splash = 2,    // start-up splash
    Settings = 3,  // settings window
    Popup = 4,     // notices and prompts over the main window
};

}  // namespace KOVA::Platform

namespace KOVA::Core {
using Platform::LauncherWindowType;
}  // namespace KOVA::Core
