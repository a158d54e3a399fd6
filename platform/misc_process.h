// Finding processes, raising a process's window, and the single-instance
// guard.
//
// Processes are read from /proc (see platform/process_table.h). A process's
// executable name is the file name of its executable, as a process list on
// the desktop shows it ("Kova_Launcher.exe", "kova_probe"). Process names
// and paths arrive as wide text (UTF-32 here) and are compared as UTF-8.
//
// The single-instance guard is an advisory lock (flock) on <name>.lock in the
// user's runtime folder: $XDG_RUNTIME_DIR, or without one the user's checked
// private folder in /tmp (Xdg::userRuntimeFolder), where no other user can
// place, hold or take the lock file. The lock is held by an open descriptor
// that the process keeps
// until releaseDuplicateChecker or its end; the system drops it when the
// process ends however it ends, so a crashed instance never blocks the next.
// isDuplicateRun, isDuplicateRunEx and releaseDuplicateChecker share that
// one descriptor; they are meant for one thread, once at start and once at
// exit. The other functions may run on any thread.
#pragma once

#include <optional>
#include <string>

namespace KOVA::Platform::Misc {

// Name of the guard lock of isDuplicateRun.
inline constexpr const char* kLauncherMutexName = "KOVA_LAUNCHER_PROGRAM";

// True when a process of the calling user whose executable name equals
// `name` exactly (case-sensitive) runs the executable at `path` exactly.
// Processes whose executable cannot be read are passed over; false when
// none matches or /proc cannot be read.
bool FindProcessByNamePath(std::wstring name, std::wstring path);

// Id of the first process (ascending id) whose executable name equals
// `name` exactly and whose id is not `skip`; 0 when there is none.
unsigned long GetProcessIdByNameExceptSelf(std::wstring name, unsigned long skip);

// Raises the first visible top-level window of the first process whose
// executable name equals `name` ignoring letter case: de-iconifies it, puts
// it above the others and activates it. Without a display, a process or a
// window nothing changes. Defined with the X11 window code
// (platform/x11_*.cpp); runs on any thread, opening its own connection.
void activeWindow(const std::string& name);

// Takes the guard "KOVA_LAUNCHER_PROGRAM". True when another process of the
// user holds it (this process then keeps nothing); false when this process
// now holds it, or already did, or there is no usable runtime folder or the
// lock file cannot be made (the guard is then off, and a line saying why
// goes to std::cerr).
bool isDuplicateRun();

// The same with the guard named after the running executable's file name
// without its extension (empty when the executable's path cannot be read).
bool isDuplicateRunEx();

// Releases the guard this process holds, if any.
void releaseDuplicateChecker();

// --- Parts of the answers above, for callers and tests -----------------

// Path of the guard's lock file for `name`; nullopt when the user has no
// usable runtime folder.
std::optional<std::string> duplicateGuardPath(const std::string& name);

}  // namespace KOVA::Platform::Misc
